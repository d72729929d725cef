/* tavik._tavik: the Python binding's C part, on libtavik's public header.
 *
 * The one-shot functions, the incremental Compressor and Decompressor, the
 * split plan of a file read through a Python file object and the decoding
 * of one of its ranges, the record-boundary search and the decoding of a
 * run of tagged records. What a file, a member, a record and trailing bytes
 * are is the library's to say: nothing here reads a record header or a
 * tag. Every call into the library runs with the GIL released (a file
 * object the library reads through takes the GIL back for each read); an
 * object is guarded by a lock of its own, so that two Python threads
 * sharing one object take turns instead of racing inside the library.
 * Python-facing names and the file objects live in tavik/__init__.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <structmember.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <tavik.h>

/* ---- Errors ---------------------------------------------------------------- */

static PyObject *TavikError;    /* OSError subclass: every failure of a file */
static PyObject *NotTavikError; /* TAVIK_NOT_TAVIK */
static PyObject *DamagedError;  /* TAVIK_DAMAGED, TAVIK_RANGE_DECODE_ERROR */
static PyObject *TruncatedError; /* DamagedError and EOFError: the input ended inside a member */

/* Not a status of the library: the input ended before the member being
 * decoded did (the decoder took every byte without failing, and failed, or
 * could not finish, only once told that no more would come). Raised as
 * TruncatedError with the status TAVIK_DAMAGED. */
#define STATUS_CUT (-1001)

/* Raises the exception for a negative status: MemoryError for
 * TAVIK_OUT_OF_MEMORY, ValueError for TAVIK_BAD_PARAMETER, otherwise the
 * TavikError (or subclass) with .status and, for a damaged tagged file, the
 * damaged block's number (counted from 1) in .block. Returns NULL. */
static PyObject *raise_status(int status, int block) {
  const char *text = tavik_error_message(status);
  if (status == STATUS_CUT) block = 0;
  if (status == TAVIK_OUT_OF_MEMORY) return PyErr_NoMemory();
  if (status == TAVIK_BAD_PARAMETER) {
    PyErr_Format(PyExc_ValueError, "tavik: %s", text);
    return NULL;
  }
  PyObject *type = TavikError;
  if (status == STATUS_CUT) {
    type = TruncatedError;
    status = TAVIK_DAMAGED;
    text = "damaged file (cut short: the input ended inside a member)";
  }
  if (status == TAVIK_NOT_TAVIK) type = NotTavikError;
  if (type != TruncatedError && (status == TAVIK_DAMAGED || status == TAVIK_RANGE_DECODE_ERROR))
    type = DamagedError;
  PyObject *msg = block > 0 ? PyUnicode_FromFormat("tavik: %s (block %d)", text, block)
                            : PyUnicode_FromFormat("tavik: %s", text);
  if (!msg) return NULL;
  PyObject *exc = PyObject_CallFunctionObjArgs(type, msg, NULL);
  Py_DECREF(msg);
  if (!exc) return NULL;
  PyObject *st = PyLong_FromLong(status);
  PyObject *bl = block > 0 ? PyLong_FromLong(block) : (Py_INCREF(Py_None), Py_None);
  int failed = !st || !bl || PyObject_SetAttrString(exc, "status", st) < 0 ||
               PyObject_SetAttrString(exc, "block", bl) < 0;
  Py_XDECREF(st);
  Py_XDECREF(bl);
  if (!failed) PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  return NULL;
}

/* ---- Parameters ------------------------------------------------------------ */

static int check_range(const char *name, int value, int low, int high) {
  /* Both ends are allowed values: threads checked against 0..256 accepts 0 and 256 and refuses -1
     and 257. On refusal the ValueError is already set, so callers just clean up and return. */
  if (value < low || value > high) {
    PyErr_Format(PyExc_ValueError, "%s must be %d..%d, not %d", name, low, high, value);
    return -1;
  }
  return 0;
}

/* bz2's name for the block size, compresslevel, is taken for block_factor
 * (1..9 mean the same number there; tavik goes to 10): code written for bz2
 * runs unchanged. *factor is -1 when neither was given. */
static int block_factor_or_level(int *factor, int level) {
  if (level != -1) {
    if (*factor != -1) {
      PyErr_SetString(PyExc_TypeError, "give block_factor or compresslevel, not both");
      return -1;
    }
    *factor = level;
  }
  if (*factor == -1) *factor = TAVIK_DEFAULT_BLOCK_FACTOR;
  return check_range("block_factor", *factor, TAVIK_MIN_BLOCK_FACTOR, TAVIK_MAX_BLOCK_FACTOR);
}

/* ---- A growing bytes object for output ------------------------------------ */

typedef struct {
  PyObject *bytes; /* NULL until the first room is asked for */
  /* Bytes written so far. The bytes object is usually longer, and what lies past used is
     uninitialised until the library fills it; out_finish cuts it off. */
  Py_ssize_t used;
} out_bytes;

/* Makes room for at least `want` more bytes (at least doubling), so that the
 * output's copies stay linear in its size. */
static int out_reserve(out_bytes *ob, Py_ssize_t want) {
  /* The first request is met exactly, with no doubling, so a caller that knows a good size gets
     just that. */
  if (!ob->bytes) {
    ob->bytes = PyBytes_FromStringAndSize(NULL, want);
    return ob->bytes ? 0 : -1;
  }
  Py_ssize_t have = PyBytes_GET_SIZE(ob->bytes);
  if (have - ob->used >= want) return 0;
  /* With 4096 bytes held, 4000 used and 4096 wanted, the 96 free are too few and the size doubles
     to 8192. A want of 1048576 is larger than what is held, so that much is added instead, giving
     1052672. */
  Py_ssize_t grow = have > want ? have : want;
  /* Tested by subtraction, since have + grow itself could overflow Py_ssize_t. */
  if (have > PY_SSIZE_T_MAX - grow) {
    PyErr_NoMemory();
    return -1;
  }
  /* Resizing in place is allowed because nobody else holds a reference to the bytes object yet. It
     may move, so a pointer into it is stale after this call; the loops that use it build a new
     tavik_out_buffer on each turn. On failure ob->bytes becomes NULL with MemoryError set. */
  return _PyBytes_Resize(&ob->bytes, have + grow);
}

/* Hands the finished bytes object to the caller, cut to the bytes used. Afterwards ob owns
   nothing, so a later out_drop on a shared exit path does no harm. */
static PyObject *out_finish(out_bytes *ob) {
  /* No room was ever asked for, as with empty input or max_length=0: the result is b'', not an
     error. */
  if (!ob->bytes) return PyBytes_FromStringAndSize(NULL, 0);
  if (ob->used != PyBytes_GET_SIZE(ob->bytes) && _PyBytes_Resize(&ob->bytes, ob->used) < 0)
    return NULL;
  PyObject *result = ob->bytes;
  ob->bytes = NULL;
  return result;
}

/* Also right after out_finish or a failed resize, since both leave the pointer NULL and Py_CLEAR
   then does nothing. */
static void out_drop(out_bytes *ob) { Py_CLEAR(ob->bytes); }

/* ---- Object locks ---------------------------------------------------------- */

#define ACQUIRE_LOCK(obj)                              \
  do {                                                 \
    if (!PyThread_acquire_lock((obj)->lock, 0)) {      \
      Py_BEGIN_ALLOW_THREADS                           \
      PyThread_acquire_lock((obj)->lock, 1);           \
      Py_END_ALLOW_THREADS                             \
    }                                                  \
  } while (0)
/* Must be reached on each path after ACQUIRE_LOCK, which is why the methods leave through one
   exit. ACQUIRE_LOCK first tries without waiting, then waits with the GIL released: the holder
   needs the GIL back after its library call before it can get here, so waiting with the GIL held
   would deadlock. */
#define RELEASE_LOCK(obj) PyThread_release_lock((obj)->lock)

/* An object whose __init__ never ran (a subclass that does not call it) has
 * no lock and no coder: its methods raise ValueError. */
static int check_initialised(const void *coder, PyThread_type_lock lock, const char *type) {
  if (coder && lock) return 0;
  PyErr_Format(PyExc_ValueError, "%s object is not initialised (__init__ was not called)", type);
  return -1;
}

/* ---- One-shot functions ---------------------------------------------------- */

PyDoc_STRVAR(compress_doc,
"compress(data, block_factor=2, *, threads=1, check=True, doubling_sort=False) -> bytes\n\n"
"Compress data (a bytes-like object) into one tavik file.\n\n"
"block_factor (1..10) sets blocks of block_factor * 512 KiB (compresslevel=,\n"
"bz2's name, is taken for it); threads (0..256) the library's worker threads\n"
"(1: the calling thread alone, 0: one per CPU); check (the default) writes a\n"
"tagged file (a tag at the end of every record, as the executable's -c),\n"
"which is checked when read and can be split; check=False the plain bytes of\n"
"tavik -e; doubling_sort sorts every block with the\n"
"doubling sort (the executable's -s). The bytes are the executable's for the\n"
"same options, whatever the thread count.");

static PyObject *py_compress(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data",          "block_factor",  "threads", "check",
                           "doubling_sort", "compresslevel", NULL};
  Py_buffer data;
  int block_factor = -1, level = -1, threads = 1, check = 1, doubling = 0;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i$ippi:compress", kwlist, &data,
                                   &block_factor, &threads, &check, &doubling, &level))
    return NULL;
  PyObject *result = NULL;
  if (block_factor_or_level(&block_factor, level) < 0 ||
      check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0)
    goto done;
  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = block_factor;
  params.threads = threads;
  params.check = check;
  params.doubling_sort = doubling;
  size_t bound = tavik_compress_bound((size_t)data.len, block_factor);
  if (bound == 0 || bound > (size_t)PY_SSIZE_T_MAX) {
    PyErr_NoMemory();
    goto done;
  }
  size_t written = 0;
  int status = TAVIK_ROOM_TOO_SMALL;
  /* The bound suffices; should the library still ask for more room, it says
   * how much, and a second attempt gets it. */
  for (int attempt = 0; attempt < 2 && status == TAVIK_ROOM_TOO_SMALL; attempt++) {
    if (attempt) {
      if (written <= bound || written > (size_t)PY_SSIZE_T_MAX) break;
      bound = written;
      Py_CLEAR(result);
    }
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound);
    if (!result) goto done;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_compress(PyBytes_AS_STRING(result), bound, &written, data.buf,
                            (size_t)data.len, &params);
    Py_END_ALLOW_THREADS
  }
  if (status != TAVIK_OK) {
    Py_CLEAR(result);
    raise_status(status, 0);
    goto done;
  }
  if (_PyBytes_Resize(&result, (Py_ssize_t)written) < 0) result = NULL;
done:
  PyBuffer_Release(&data);
  return result;
}

/* Feeds in to dec until the file ends (TAVIK_FINISHED), the input runs out
 * (with end given) or a failure, appending the output to ob. Returns the
 * status; for a failure *block gets the damaged block from the decoder. */
#define PYTHON_ERROR (-1000) /* a Python exception is set */

static int decode_all(tavik_decoder *dec, tavik_in_buffer *in, out_bytes *ob, int end,
                      Py_ssize_t first_room, int *block) {
  Py_ssize_t room = first_room;
  *block = 0;
  for (;;) {
    if (out_reserve(ob, room) < 0) return PYTHON_ERROR;
    tavik_out_buffer out = {PyBytes_AS_STRING(ob->bytes), (size_t)PyBytes_GET_SIZE(ob->bytes),
                            (size_t)ob->used};
    size_t in_before = in->pos;
    /* The end is told once every byte has been taken: a failure only then is
     * a cut (STATUS_CUT), one before it damage. */
    int last = end && in->pos == in->size;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decode(dec, in, &out, last);
    Py_END_ALLOW_THREADS
    int room_left = out.pos < out.size;
    int progress = out.pos != (size_t)ob->used || in->pos != in_before;
    ob->used = (Py_ssize_t)out.pos;
    if (status < 0) {
      tavik_decoder_error_detail(dec, block, NULL);
      return last && status == TAVIK_DAMAGED ? STATUS_CUT : status;
    }
    if (status == TAVIK_FINISHED) return status;
    if (end && !last && in->pos == in->size) continue; /* now tell the end */
    if (room_left && (in->pos == in->size || !progress)) return last ? STATUS_CUT : status;
    room = PyBytes_GET_SIZE(ob->bytes); /* full: grow */
  }
}

/* After STATUS_CUT from a decoder of several threads, which may have held
 * whole records undecoded until the end was told: decodes src again on the
 * calling thread alone without telling the end, and returns the failure it
 * meets (damage before the end: the input was damaged, not cut), or
 * STATUS_CUT when it meets none. range: the range decoded, or NULL for
 * concatenated files. Called without the GIL. */
static int recheck_cut(const void *src, size_t size, const tavik_range *range) {
  tavik_params params;
  tavik_params_init(&params);
  params.threads = 1;
  params.concatenated = 1;
  tavik_decoder *dec = tavik_decoder_create(&params);
  size_t room = (size_t)TAVIK_MAX_BLOCK_FACTOR * TAVIK_BLOCK_UNIT;
  char *scratch = malloc(room);
  int result = STATUS_CUT;
  if (!dec || !scratch || (range && tavik_decoder_set_range(dec, range) != TAVIK_OK)) goto done;
  tavik_in_buffer in = {src, size, 0};
  for (;;) {
    tavik_out_buffer out = {scratch, room, 0};
    size_t in_before = in.pos;
    int status = tavik_decode(dec, &in, &out, 0);
    if (status < 0) {
      result = status;
      break;
    }
    if (status == TAVIK_FINISHED || (out.pos == 0 && in.pos == in_before)) break;
  }
done:
  free(scratch);
  tavik_decoder_free(dec);
  return result;
}

PyDoc_STRVAR(decompress_doc,
"decompress(data, *, threads=1) -> bytes\n\n"
"Decompress data: one tavik file or several one after another (members,\n"
"tagged or not), restored as the bytes of all of them. Bytes after the\n"
"last whole member that begin no file are ignored, as bz2.decompress\n"
"ignores them; b'' gives b''. Data that is not tavik's raises\n"
"NotTavikError; a damaged or cut member DamagedError.");

static PyObject *py_decompress(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "threads", NULL};
  Py_buffer data;
  int threads = 1;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$i:decompress", kwlist, &data, &threads))
    return NULL;
  PyObject *result = NULL;
  tavik_decoder *dec = NULL;
  out_bytes ob = {NULL, 0};
  if (check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0) goto done;
  if (data.len == 0) {
    result = PyBytes_FromStringAndSize(NULL, 0); /* as bz2.decompress(b"") */
    goto done;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  params.concatenated = 1;
  Py_BEGIN_ALLOW_THREADS
  dec = tavik_decoder_create(&params);
  Py_END_ALLOW_THREADS
  if (!dec) {
    PyErr_NoMemory();
    goto done;
  }
  tavik_in_buffer in = {data.buf, (size_t)data.len, 0};
  /* A first room of a few times the input, at least a block of the file;
   * it grows by doubling and is cut to size at the end. */
  Py_ssize_t first = data.len > PY_SSIZE_T_MAX / 4 ? data.len : 4 * data.len;
  int factor = tavik_file_block_factor(data.buf, (size_t)data.len);
  if (factor > 0 && first < (Py_ssize_t)factor * TAVIK_BLOCK_UNIT)
    first = (Py_ssize_t)factor * TAVIK_BLOCK_UNIT;
  if (first < 4096) first = 4096;
  int block = 0;
  /* The decoder reads every member and stops at bytes that begin no file,
   * which are left unread (tavik_decoder_trailing): ignored here. */
  int status = decode_all(dec, &in, &ob, 1, first, &block);
  if (status == PYTHON_ERROR) goto done;
  if (status == STATUS_CUT && threads != 1) {
    Py_BEGIN_ALLOW_THREADS
    status = recheck_cut(data.buf, (size_t)data.len, NULL);
    Py_END_ALLOW_THREADS
  }
  if (status < 0) {
    raise_status(status, block);
    goto done;
  }
  if (status != TAVIK_FINISHED) {
    raise_status(STATUS_CUT, 0); /* the input is all given: it must have ended */
    goto done;
  }
  result = out_finish(&ob);
done:
  out_drop(&ob);
  tavik_decoder_free(dec);
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(decompress_run_doc,
"decompress_run(data, block_factor, blocks, *, threads=1) -> bytes\n\n"
"Decompress a run of whole tagged records of a file with this block factor,\n"
"without the file header, starting at a record boundary (see find_record).\n"
"blocks is the number of records (the room is blocks whole blocks).");

static PyObject *py_decompress_run(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "block_factor", "blocks", "threads", NULL};
  Py_buffer data;
  int block_factor = 0, threads = 1;
  Py_ssize_t blocks = 0;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*in|$i:decompress_run", kwlist, &data,
                                   &block_factor, &blocks, &threads))
    return NULL;
  PyObject *result = NULL;
  if (check_range("block_factor", block_factor, TAVIK_MIN_BLOCK_FACTOR,
                  TAVIK_MAX_BLOCK_FACTOR) < 0 ||
      check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0)
    goto done;
  if (blocks < 0 || blocks > PY_SSIZE_T_MAX / ((Py_ssize_t)block_factor * TAVIK_BLOCK_UNIT)) {
    PyErr_SetString(PyExc_ValueError, "blocks out of range");
    goto done;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  params.run_block_factor = block_factor;
  size_t room = (size_t)blocks * (size_t)block_factor * TAVIK_BLOCK_UNIT;
  for (int attempt = 0; attempt < 2; attempt++) {
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)room);
    if (!result) goto done;
    size_t got = 0;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decompress(PyBytes_AS_STRING(result), room, &got, data.buf,
                              (size_t)data.len, &params);
    Py_END_ALLOW_THREADS
    if (status == TAVIK_ROOM_TOO_SMALL && attempt == 0 && got <= (size_t)PY_SSIZE_T_MAX) {
      Py_CLEAR(result);
      room = got;
      continue;
    }
    if (status != TAVIK_OK) {
      Py_CLEAR(result);
      raise_status(status, 0);
      goto done;
    }
    if (_PyBytes_Resize(&result, (Py_ssize_t)got) < 0) result = NULL;
    break;
  }
done:
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(find_record_doc,
"find_record(data, start=0) -> (status, offset, block, block_factor)\n\n"
"Search data[start:] for the first record tag. status is OK with offset =\n"
"where the next record starts (in data) and block its number from 0;\n"
"FINISHED with offset = the end of the file's last record and block = the\n"
"number of blocks; NOT_FOUND when no tag ends in data (offset: where a\n"
"search with more bytes may resume). block_factor is the file's, from the\n"
"tag (0 when none was found).");

static PyObject *py_find_record(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "start", NULL};
  Py_buffer data;
  Py_ssize_t start = 0;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:find_record", kwlist, &data, &start))
    return NULL;
  PyObject *result = NULL;
  /* start equal to the length is allowed and searches zero bytes. The check comes first because
     data.len - start is turned into a size_t below, where a negative value would become huge. */
  if (start < 0 || start > data.len) {
    PyErr_SetString(PyExc_ValueError, "start out of range");
    goto done;
  }
  size_t offset = 0;
  unsigned long long block = 0;
  int factor = 0;
  int status;
  Py_BEGIN_ALLOW_THREADS
  status = tavik_find_record((const char *)data.buf + start, (size_t)(data.len - start), &offset,
                             &block, &factor);
  Py_END_ALLOW_THREADS
  if (status < 0 && status != TAVIK_NOT_FOUND) {
    raise_status(status, 0);
    goto done;
  }
  if (status == TAVIK_NOT_FOUND) factor = 0;
  /* The library counts from data + start, so start is added back: a hit at 250 in a search from
     1000 is returned as 1250. The same shift applies to the place to resume from when nothing was
     found. */
  result = Py_BuildValue("inKi", status, (Py_ssize_t)offset + start, block, factor);
done:
  PyBuffer_Release(&data);
  return result;
}

static PyObject *py_file_block_factor(PyObject *self, PyObject *arg) {
  Py_buffer data;
  (void)self;
  /* PyBUF_SIMPLE asks for plain contiguous bytes; an object that cannot give them has its own
     exception set by this call. */
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) < 0) return NULL;
  int factor = tavik_file_block_factor(data.buf, (size_t)data.len);
  PyBuffer_Release(&data);
  /* One int carries both meanings: a negative value is a status to raise, anything else is
     returned as the factor. */
  if (factor < 0) return raise_status(factor, 0);
  return PyLong_FromLong(factor);
}

static PyObject *py_compress_bound(PyObject *self, PyObject *args) {
  Py_ssize_t size;
  int factor = TAVIK_DEFAULT_BLOCK_FACTOR;
  (void)self;
  if (!PyArg_ParseTuple(args, "n|i:compress_bound", &size, &factor)) return NULL;
  if (size < 0 ||
      check_range("block_factor", factor, TAVIK_MIN_BLOCK_FACTOR, TAVIK_MAX_BLOCK_FACTOR) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "size must be >= 0");
    return NULL;
  }
  return PyLong_FromSize_t(tavik_compress_bound((size_t)size, factor));
}

static PyObject *py_out_size_hint(PyObject *self, PyObject *arg) {
  (void)self;
  long factor = PyLong_AsLong(arg);
  if (factor == -1 && PyErr_Occurred()) return NULL;
  if (check_range("block_factor", (int)factor, TAVIK_MIN_BLOCK_FACTOR,
                  TAVIK_MAX_BLOCK_FACTOR) < 0) return NULL;
  return PyLong_FromSize_t(tavik_out_size_hint((int)factor));
}

static PyObject *py_error_message(PyObject *self, PyObject *arg) {
  (void)self;
  long status = PyLong_AsLong(arg);
  /* Here -1 may be a real status, so it is looked up like any other unless the conversion itself
     failed. */
  if (status == -1 && PyErr_Occurred()) return NULL;
  return PyUnicode_FromString(tavik_error_message((int)status));
}

static PyObject *py_cpu_count(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLong(tavik_cpu_count());
}

/* ---- Files read through a Python file object ----------------------------- */

/* The library's reader over a Python file object: seek(offset), then read()
 * until size bytes or the end of the file. It runs inside a library call
 * made with the GIL released, and takes the GIL for itself. An exception
 * of the file object is kept and raised once the library call returns (the
 * library itself gives TAVIK_READ_ERROR). */
typedef struct {
  PyObject *file;
  PyObject *type, *value, *traceback; /* the exception of a failed read */
} file_reader;

static long long file_read(void *opaque, unsigned long long offset, void *dst, size_t size) {
  file_reader *r = opaque;
  long long got = -1;
  PyGILState_STATE gil = PyGILState_Ensure();
  if (r->type) goto done; /* an earlier read failed: fail again */
  if (offset > (unsigned long long)PY_SSIZE_T_MAX) {
    PyErr_SetString(PyExc_OverflowError, "offset out of range");
    goto failed;
  }
  PyObject *moved = PyObject_CallMethod(r->file, "seek", "n", (Py_ssize_t)offset);
  if (!moved) goto failed;
  Py_DECREF(moved);
  size_t have = 0;
  while (have < size) {
    size_t want = size - have;
    if (want > (size_t)1 << 30) want = (size_t)1 << 30;
    PyObject *chunk = PyObject_CallMethod(r->file, "read", "n", (Py_ssize_t)want);
    if (!chunk) goto failed;
    Py_buffer view;
    if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) {
      Py_DECREF(chunk);
      goto failed;
    }
    size_t n = (size_t)view.len;
    if (n > want) {
      PyBuffer_Release(&view);
      Py_DECREF(chunk);
      PyErr_SetString(PyExc_ValueError, "read() returned more bytes than asked for");
      goto failed;
    }
    memcpy((char *)dst + have, view.buf, n);
    PyBuffer_Release(&view);
    Py_DECREF(chunk);
    have += n;
    if (n == 0) break; /* the end of the file */
  }
  got = (long long)have;
  goto done;
failed:
  PyErr_Fetch(&r->type, &r->value, &r->traceback);
  if (!r->type) r->type = (Py_INCREF(PyExc_OSError), PyExc_OSError);
done:
  PyGILState_Release(gil);
  return got;
}

/* Raises for the status of a library call that read through r: the file
 * object's own exception for TAVIK_READ_ERROR when it raised one. */
static PyObject *raise_read_status(file_reader *r, int status) {
  if (r->type) {
    PyErr_Restore(r->type, r->value, r->traceback);
    r->type = r->value = r->traceback = NULL;
    return NULL;
  }
  return raise_status(status, 0);
}

static void file_reader_clear(file_reader *r) {
  Py_CLEAR(r->type);
  Py_CLEAR(r->value);
  Py_CLEAR(r->traceback);
}

/* ---- Ranges of a split plan -------------------------------------------------- */

static PyTypeObject RangeType;

static PyStructSequence_Field range_fields[] = {
    {"offset", "the range is the file's bytes [offset, offset + length)"},
    {"length", "its compressed bytes"},
    {"content_offset", "where its restored bytes stand in the whole result; None after a "
                       "plain member"},
    {"content_size", "its restored bytes; None when it holds plain records"},
    {"block_factor", "0: it starts with a member's header; 1..10: at a record boundary "
                     "inside a tagged member of this factor"},
    {"first_block", "with block_factor: the number of its first block"},
    {"chained", "with block_factor: the member's tags carry the chain"},
    {"chain", "with chained: the chain its first block's tag must hold"},
    {"last", "the plan's last range: it ends with a whole member"},
    {NULL, NULL}};

static PyStructSequence_Desc range_desc = {
    "tavik.Range",
    "Range(offset, length, content_offset, content_size, block_factor, first_block, chained,\n"
    "chain, last)\n\n"
    "A byte range of a tavik file that decodes by itself (a range of a split\n"
    "plan, see split_plan): the ranges of a plan, decoded one by one and\n"
    "joined in order, give the whole file's restored bytes. Consecutive\n"
    "ranges of one plan joined into one are a range too (join_ranges).",
    range_fields, 9};

static PyObject *size_or_none(unsigned long long value) {
  if (value == TAVIK_UNKNOWN_SIZE) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(value);
}

static PyObject *range_to_python(const tavik_range *r) {
  PyObject *t = PyStructSequence_New(&RangeType);
  if (!t) return NULL;
  PyObject *items[9] = {
      PyLong_FromUnsignedLongLong(r->offset),  PyLong_FromUnsignedLongLong(r->length),
      size_or_none(r->content_offset),         size_or_none(r->content_size),
      PyLong_FromLong(r->block_factor),        PyLong_FromUnsignedLongLong(r->first_block),
      PyBool_FromLong(r->chained),             PyLong_FromUnsignedLong(r->chain),
      PyBool_FromLong(r->last)};
  for (int i = 0; i < 9; i++) {
    if (!items[i]) {
      for (int j = i + 1; j < 9; j++) Py_XDECREF(items[j]);
      Py_DECREF(t);
      return NULL;
    }
    PyStructSequence_SET_ITEM(t, i, items[i]);
  }
  return t;
}

static int ull_item(PyObject *seq, Py_ssize_t i, int none_is_unknown, unsigned long long *out) {
  PyObject *item = PySequence_GetItem(seq, i);
  if (!item) return -1;
  if (item == Py_None && none_is_unknown) {
    Py_DECREF(item);
    *out = TAVIK_UNKNOWN_SIZE;
    return 0;
  }
  *out = PyLong_AsUnsignedLongLong(item);
  Py_DECREF(item);
  return *out == (unsigned long long)-1 && PyErr_Occurred() ? -1 : 0;
}

static int int_item(PyObject *seq, Py_ssize_t i, int *out) {
  PyObject *item = PySequence_GetItem(seq, i);
  if (!item) return -1;
  long v = PyLong_AsLong(item);
  Py_DECREF(item);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (v < INT_MIN || v > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "range field out of range");
    return -1;
  }
  *out = (int)v;
  return 0;
}

/* A Range (or any sequence of its nine fields) as the library's struct. */
static int range_from_python(PyObject *obj, tavik_range *r) {
  if (!PySequence_Check(obj) || PySequence_Size(obj) != 9) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a tavik.Range is wanted");
    return -1;
  }
  unsigned long long chain = 0;
  memset(r, 0, sizeof *r);
  if (ull_item(obj, 0, 0, &r->offset) < 0 || ull_item(obj, 1, 0, &r->length) < 0 ||
      ull_item(obj, 2, 1, &r->content_offset) < 0 || ull_item(obj, 3, 1, &r->content_size) < 0 ||
      int_item(obj, 4, &r->block_factor) < 0 || ull_item(obj, 5, 0, &r->first_block) < 0 ||
      int_item(obj, 6, &r->chained) < 0 || ull_item(obj, 7, 0, &chain) < 0 ||
      int_item(obj, 8, &r->last) < 0)
    return -1;
  if (chain > 0xffffffffu) {
    PyErr_SetString(PyExc_OverflowError, "chain out of range");
    return -1;
  }
  r->chain = (unsigned)chain;
  return 0;
}

static int range_converter(PyObject *obj, void *out) {
  return range_from_python(obj, out) < 0 ? 0 : 1;
}

PyDoc_STRVAR(split_plan_doc,
"split_plan(file, size, range_size) -> (ranges, data_end)\n\n"
"The library's plan of the tavik file of size bytes that the file object\n"
"file (seek and read) holds from its offset 0: a list of Range, each\n"
"holding at least range_size compressed bytes (the last may hold fewer),\n"
"every one but the first starting on a record boundary of a tagged member\n"
"or at a member's header; a plain member lies in one range that runs to\n"
"the end. Only record headers and tags are read. data_end is where the\n"
"plan ends: size, or where bytes that begin no file follow the last whole\n"
"member. A cut or damaged member does not fail the plan: decoding the\n"
"range it lies in fails. NotTavikError when the file does not begin with\n"
"a tavik header (an empty one included); an exception of the file object\n"
"is raised as it is. The file's position is left anywhere.");

static PyObject *py_split_plan(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"file", "size", "range_size", NULL};
  PyObject *file;
  unsigned long long size, range_size;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OKK:split_plan", kwlist, &file, &size,
                                   &range_size))
    return NULL;
  if (range_size == 0) {
    PyErr_SetString(PyExc_ValueError, "range_size must be at least 1");
    return NULL;
  }
  /* The plan's ranges are at most size / range_size + 2; a first room of a
   * few thousand takes most plans, and the library says how many a larger
   * one has. */
  unsigned long long most = size / range_size + 2;
  size_t capacity = most < 4096 ? (size_t)most : 4096;
  file_reader reader = {file, NULL, NULL, NULL};
  tavik_range *ranges = NULL;
  size_t count = 0;
  unsigned long long data_end = 0;
  int status = TAVIK_ROOM_TOO_SMALL;
  for (int attempt = 0; attempt < 2 && status == TAVIK_ROOM_TOO_SMALL; attempt++) {
    if (attempt) {
      if (count <= capacity) break;
      capacity = count;
    }
    PyMem_Free(ranges);
    ranges = capacity <= PY_SSIZE_T_MAX / sizeof *ranges ? PyMem_Malloc(capacity * sizeof *ranges)
                                                          : NULL;
    if (!ranges) {
      PyErr_NoMemory();
      return NULL;
    }
    Py_BEGIN_ALLOW_THREADS
    status = tavik_split_plan(file_read, &reader, size, range_size, ranges, capacity, &count,
                              &data_end);
    Py_END_ALLOW_THREADS
  }
  PyObject *result = NULL;
  if (status != TAVIK_OK) {
    raise_read_status(&reader, status);
    goto done;
  }
  PyObject *list = PyList_New((Py_ssize_t)count);
  if (!list) goto done;
  for (size_t i = 0; i < count; i++) {
    PyObject *r = range_to_python(&ranges[i]);
    if (!r) {
      Py_DECREF(list);
      goto done;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, r);
  }
  result = Py_BuildValue("NK", list, data_end);
done:
  file_reader_clear(&reader);
  PyMem_Free(ranges);
  return result;
}

PyDoc_STRVAR(join_ranges_doc,
"join_ranges(ranges) -> Range\n\n"
"Consecutive ranges of one plan (a non-empty sequence, in order) as one\n"
"range: the bytes of all of them, which decodes to their restored bytes\n"
"joined.");

static PyObject *py_join_ranges(PyObject *self, PyObject *arg) {
  (void)self;
  PyObject *seq = PySequence_Fast(arg, "join_ranges takes a sequence of ranges");
  if (!seq) return NULL;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject *result = NULL;
  tavik_range joined, next;
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "join_ranges of no range");
    goto done;
  }
  if (range_from_python(PySequence_Fast_GET_ITEM(seq, 0), &joined) < 0) goto done;
  for (Py_ssize_t i = 1; i < n; i++) {
    if (range_from_python(PySequence_Fast_GET_ITEM(seq, i), &next) < 0) goto done;
    if (next.offset != joined.offset + joined.length) {
      PyErr_SetString(PyExc_ValueError, "join_ranges: the ranges do not follow each other");
      goto done;
    }
    joined.length += next.length;
    if (joined.content_size == TAVIK_UNKNOWN_SIZE || next.content_size == TAVIK_UNKNOWN_SIZE)
      joined.content_size = TAVIK_UNKNOWN_SIZE;
    else
      joined.content_size += next.content_size;
    joined.last = next.last;
  }
  result = range_to_python(&joined);
done:
  Py_DECREF(seq);
  return result;
}

PyDoc_STRVAR(decompress_range_doc,
"decompress_range(data, range, *, threads=1) -> bytes\n\n"
"Decompress one range of a split plan: data is the file's bytes\n"
"[range.offset, range.offset + range.length). A range that does not hold\n"
"its whole records (cut, damaged, a member without its last block, more\n"
"bytes than its records) raises DamagedError, never gives fewer bytes.");

static PyObject *py_decompress_range(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "range", "threads", NULL};
  Py_buffer data;
  tavik_range range;
  int threads = 1;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O&|$i:decompress_range", kwlist, &data,
                                   range_converter, &range, &threads))
    return NULL;
  PyObject *result = NULL;
  tavik_decoder *dec = NULL;
  out_bytes ob = {NULL, 0};
  int known_failed = 0;
  if (check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0) goto done;
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  if (range.content_size != TAVIK_UNKNOWN_SIZE && range.content_size <= PY_SSIZE_T_MAX) {
    /* The plan knows the size: one call into a room of exactly that. */
    size_t room = (size_t)range.content_size, got = 0;
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)room);
    if (!result) goto done;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decompress_range(PyBytes_AS_STRING(result), room, &got, data.buf,
                                    (size_t)data.len, &range, &params);
    Py_END_ALLOW_THREADS
    if (status == TAVIK_OK && got != room) status = TAVIK_DAMAGED;
    if (status == TAVIK_ROOM_TOO_SMALL) status = TAVIK_DAMAGED; /* more than its tags say */
    if (status == TAVIK_OK || (status != TAVIK_DAMAGED && status != TAVIK_RANGE_DECODE_ERROR)) {
      if (status != TAVIK_OK) {
        Py_CLEAR(result);
        raise_status(status, 0);
      }
      goto done;
    }
    /* A failure: decoded again as a stream below, which tells a cut from
     * damage; it fails too, or the range still fails as damaged. */
    Py_CLEAR(result);
    known_failed = 1;
  }
  /* Plain records: the size is found by decoding, into a growing room. */
  Py_BEGIN_ALLOW_THREADS
  dec = tavik_decoder_create(&params);
  Py_END_ALLOW_THREADS
  if (!dec) {
    PyErr_NoMemory();
    goto done;
  }
  int status = tavik_decoder_set_range(dec, &range);
  if (status != TAVIK_OK) {
    raise_status(status, 0);
    goto done;
  }
  tavik_in_buffer in = {data.buf, (size_t)data.len, 0};
  Py_ssize_t first = data.len > PY_SSIZE_T_MAX / 4 ? data.len : 4 * data.len;
  if (first < 4096) first = 4096;
  int block = 0;
  status = decode_all(dec, &in, &ob, 1, first, &block);
  if (status == PYTHON_ERROR) goto done;
  if (status == STATUS_CUT && threads != 1) {
    Py_BEGIN_ALLOW_THREADS
    status = recheck_cut(data.buf, (size_t)data.len, &range);
    Py_END_ALLOW_THREADS
  }
  /* A range holds its records and nothing else, but for bytes that begin
   * no file after the plain member that ends the plan's last range (the
   * plan does not decode plain members to find where they end). */
  if (status == TAVIK_FINISHED && in.pos != in.size &&
      !(range.last && tavik_decoder_trailing(dec)))
    status = TAVIK_DAMAGED;
  if (status == TAVIK_FINISHED && known_failed) status = TAVIK_DAMAGED;
  if (status != TAVIK_FINISHED) {
    raise_status(status < 0 ? status : TAVIK_DAMAGED, block);
    goto done;
  }
  result = out_finish(&ob);
done:
  out_drop(&ob);
  tavik_decoder_free(dec);
  PyBuffer_Release(&data);
  return result;
}

/* ---- Compressor ------------------------------------------------------------ */

typedef struct {
  /* State of one compression. Calls to compress() feed enc under lock, and flush() ends the file
     and closes the object for good. PyType_GenericNew hands out zeroed memory, so enc and lock are
     NULL until Compressor_init has run; init and dealloc both rely on this. */
  PyObject_HEAD
  tavik_encoder *enc;
  /* Held for the whole of compress() and flush(), across the stretches where the GIL is released,
     so that calls from two threads cannot interleave inside enc. */
  PyThread_type_lock lock;
  /* Kept so that encode_to_bytes can ask for a fitting first room; the encoder got its own copy of
     the setting through the parameters. */
  int block_factor;
  /* Set by flush() and never cleared by it; from then on compress() and flush() both raise
     ValueError. */
  int flushed;
} Compressor;

static int Compressor_init(Compressor *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"block_factor", "threads", "check", "doubling_sort", "compresslevel",
                           NULL};
  int block_factor = -1, level = -1, threads = 1, check = 1, doubling = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i$ippi:TavikCompressor", kwlist,
                                   &block_factor, &threads, &check, &doubling, &level))
    return -1;
  if (block_factor_or_level(&block_factor, level) < 0 ||
      check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0)
    return -1;
  if (self->enc) {
    PyErr_SetString(PyExc_RuntimeError, "TavikCompressor is already initialised");
    return -1;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = block_factor;
  params.threads = threads;
  params.check = check;
  params.doubling_sort = doubling;
  Py_BEGIN_ALLOW_THREADS
  self->enc = tavik_encoder_create(&params);
  Py_END_ALLOW_THREADS
  if (!self->enc) {
    PyErr_NoMemory();
    return -1;
  }
  if (!self->lock) self->lock = PyThread_allocate_lock();
  if (!self->lock) {
    PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
    return -1;
  }
  self->block_factor = block_factor;
  self->flushed = 0;
  return 0;
}

static void Compressor_dealloc(Compressor *self) {
  tavik_encoder_free(self->enc);
  /* The lock can be missing when __init__ was not run or failed early, so it is tested before it
     is freed. No method can still hold it, as a running call keeps a reference to the object. */
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Runs the encoder over in with end as given until in is consumed (end = 0)
 * or the file is finished (end != 0); returns the bytes produced. */
static PyObject *encode_to_bytes(Compressor *self, tavik_in_buffer *in, int end) {
  out_bytes ob = {NULL, 0};
  Py_ssize_t room = (Py_ssize_t)tavik_out_size_hint(self->block_factor);
  for (;;) {
    if (out_reserve(&ob, room) < 0) goto fail;
    tavik_out_buffer out = {PyBytes_AS_STRING(ob.bytes), (size_t)PyBytes_GET_SIZE(ob.bytes),
                            (size_t)ob.used};
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_encode(self->enc, in, &out, end);
    Py_END_ALLOW_THREADS
    ob.used = (Py_ssize_t)out.pos;
    if (status < 0) {
      raise_status(status, 0);
      goto fail;
    }
    if (status == TAVIK_FINISHED) break;
    /* Consumed input is not enough to stop: if the output is full the encoder may still have bytes
       to hand over, so the loop grows the room and calls again. With end set only TAVIK_FINISHED
       leaves the loop without an error. */
    if (!end && in->pos == in->size && out.pos < out.size) break;
    /* Asking for the current size again doubles the object as soon as it holds output. */
    room = PyBytes_GET_SIZE(ob.bytes);
  }
  return out_finish(&ob);
fail:
  out_drop(&ob);
  return NULL;
}

PyDoc_STRVAR(Compressor_compress_doc,
"compress(data) -> bytes\n\n"
"Give data to the compressor; returns the compressed bytes ready so far\n"
"(often b'': output comes a block at a time).");

static PyObject *Compressor_compress(Compressor *self, PyObject *args) {
  Py_buffer data;
  if (check_initialised(self->enc, self->lock, "TavikCompressor") < 0) return NULL;
  if (!PyArg_ParseTuple(args, "y*:compress", &data)) return NULL;
  PyObject *result = NULL;
  ACQUIRE_LOCK(self);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
  } else {
    tavik_in_buffer in = {data.buf, (size_t)data.len, 0};
    result = encode_to_bytes(self, &in, 0);
  }
  RELEASE_LOCK(self);
  PyBuffer_Release(&data);
  return result;
}

PyDoc_STRVAR(Compressor_flush_doc,
"flush() -> bytes\n\n"
"Finish the file: returns the rest of the compressed bytes. The compressor\n"
"takes no more data afterwards.");

static PyObject *Compressor_flush(Compressor *self, PyObject *unused) {
  (void)unused;
  if (check_initialised(self->enc, self->lock, "TavikCompressor") < 0) return NULL;
  PyObject *result = NULL;
  ACQUIRE_LOCK(self);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
  } else {
    self->flushed = 1;
    tavik_in_buffer in = {NULL, 0, 0};
    result = encode_to_bytes(self, &in, 1);
  }
  RELEASE_LOCK(self);
  return result;
}

static PyMethodDef Compressor_methods[] = {
    {"compress", (PyCFunction)Compressor_compress, METH_VARARGS, Compressor_compress_doc},
    {"flush", (PyCFunction)Compressor_flush, METH_NOARGS, Compressor_flush_doc},
    {NULL, NULL, 0, NULL}};

PyDoc_STRVAR(Compressor_doc,
"TavikCompressor(block_factor=2, *, threads=1, check=True, doubling_sort=False)\n\n"
"An incremental compressor of one tavik file: give it data with compress(),\n"
"end it with flush(). Options as for tavik.compress.");

static PyTypeObject CompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tavik.TavikCompressor",
    .tp_basicsize = sizeof(Compressor),
    .tp_dealloc = (destructor)Compressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = Compressor_doc,
    .tp_methods = Compressor_methods,
    .tp_init = (initproc)Compressor_init,
    .tp_new = PyType_GenericNew,
};

/* ---- Decompressor ---------------------------------------------------------- */

typedef struct {
  PyObject_HEAD
  tavik_decoder *dec;
  PyThread_type_lock lock;
  char *pending;       /* input given but not consumed yet */
  size_t pending_size; /* bytes at pending */
  size_t pending_cap;
  unsigned char tail[3]; /* the last bytes the decoder consumed, up to 3 */
  size_t tail_size;
  int block_factor;    /* of the last member whose header was read; 0 before */
  char magic_taken;    /* the decoder's block factor was 0 after the last call: at
                          a finish on trailing bytes, it had taken in bytes of what
                          follows a member, not yet told apart */
  char eof;
  char needs_input;
  char ended;          /* end=True was given: the input is over */
  char fed;            /* a byte of input has been given */
  char whole;          /* the input is whole files (no range or run) */
  char concatenated;
  PyObject *unused_data;
} Decompressor;

static int Decompressor_init(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"threads", "run_block_factor", "concatenated", "range", NULL};
  int threads = 1, run = 0, concatenated = 1;
  PyObject *range_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$iipO:TavikDecompressor", kwlist, &threads,
                                   &run, &concatenated, &range_obj))
    return -1;
  if (check_range("threads", threads, 0, TAVIK_MAX_THREADS) < 0 ||
      check_range("run_block_factor", run, 0, TAVIK_MAX_BLOCK_FACTOR) < 0)
    return -1;
  tavik_range range;
  if (range_obj != Py_None) {
    if (run) {
      PyErr_SetString(PyExc_ValueError, "give run_block_factor or range, not both");
      return -1;
    }
    if (range_from_python(range_obj, &range) < 0) return -1;
  }
  if (self->dec) {
    PyErr_SetString(PyExc_RuntimeError, "TavikDecompressor is already initialised");
    return -1;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  params.run_block_factor = run;
  params.concatenated = concatenated;
  Py_BEGIN_ALLOW_THREADS
  self->dec = tavik_decoder_create(&params);
  Py_END_ALLOW_THREADS
  if (!self->dec) {
    PyErr_NoMemory();
    return -1;
  }
  if (range_obj != Py_None) {
    int status = tavik_decoder_set_range(self->dec, &range);
    if (status != TAVIK_OK) {
      raise_status(status, 0);
      return -1;
    }
    concatenated = 1; /* a range may hold several members */
  }
  if (!self->lock) self->lock = PyThread_allocate_lock();
  if (!self->lock) {
    PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
    return -1;
  }
  self->concatenated = (char)concatenated;
  self->whole = range_obj == Py_None && run == 0;
  self->needs_input = 1;
  self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
  return self->unused_data ? 0 : -1;
}

static void Decompressor_dealloc(Decompressor *self) {
  tavik_decoder_free(self->dec);
  PyMem_Free(self->pending);
  Py_XDECREF(self->unused_data);
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Keeps in's unconsumed bytes in self->pending for the next call (in may
 * point into pending itself). */
static int keep_pending(Decompressor *self, const tavik_in_buffer *in) {
  /* Expects in->pos to be at most in->size; the subtraction is unsigned. */
  size_t rest = in->size - in->pos;
  const char *from = (const char *)in->src + in->pos;
  /* This branch cannot meet input that lies in pending, since such input is never longer than
     pending_cap. So from points into the caller's buffer, and freeing the old pending after the
     copy does not touch it. */
  if (rest > self->pending_cap) {
    char *grown = PyMem_Malloc(rest);
    if (!grown) {
      PyErr_NoMemory();
      return -1;
    }
    memcpy(grown, from, rest);
    PyMem_Free(self->pending);
    self->pending = grown;
    self->pending_cap = rest;
  } else if (rest) {
    /* Source and target may overlap: if the decoder took 7 of 10 pending bytes, the last 3 slide
       to the front of the same buffer. memcpy is not defined for that. */
    memmove(self->pending, from, rest);
  }
  self->pending_size = rest;
  return 0;
}

/* Remembers the last bytes of src[0 .. n), just consumed, after those
 * consumed before. */
static void keep_tail(Decompressor *self, const unsigned char *src, size_t n) {
  const size_t cap = sizeof self->tail;
  if (n >= cap) {
    memcpy(self->tail, src + n - cap, cap);
    self->tail_size = cap;
    return;
  }
  size_t old = self->tail_size + n > cap ? cap - n : self->tail_size;
  memmove(self->tail, self->tail + self->tail_size - old, old);
  memcpy(self->tail + old, src, n);
  self->tail_size = old + n;
}

/* The trailing bytes that a concatenated decoder consumed before it could
 * tell them from the start of another member: it takes in a beginning of
 * the magic "TVK2" that ends an input piece (its block factor is then 0
 * again: magic_taken), and finishes at the start of the next piece when
 * that goes on differently. Those bytes are the end of what it consumed;
 * since no beginning of the magic ends with a shorter one, their number is
 * that of the longest beginning there. */
static size_t held_trailing(const Decompressor *self) {
  static const char magic[] = "TVK2";
  for (size_t k = self->tail_size; k > 0; k--)
    if (memcmp(self->tail + self->tail_size - k, magic, k) == 0) return k;
  return 0;
}

PyDoc_STRVAR(Decompressor_decompress_doc,
"decompress(data, max_length=-1, end=False) -> bytes\n\n"
"Give compressed data to the decompressor; returns the restored bytes ready\n"
"so far. With max_length >= 0 at most max_length bytes are returned; when\n"
"more could follow, needs_input is False and a call with b'' gives them.\n"
"end=True says that data holds the last of the input (later calls may give\n"
"only b''): a member cut short then raises DamagedError, and the input's\n"
"last member is finished (eof). Without it a concatenated decompressor\n"
"cannot know that no other member follows, and finishes only at bytes\n"
"that begin no file. After the end eof is True and the bytes after it are\n"
"in unused_data; a further call raises EOFError.");

static PyObject *Decompressor_decompress(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "max_length", "end", NULL};
  Py_buffer data;
  Py_ssize_t max_length = -1;
  int end = 0;
  if (check_initialised(self->dec, self->lock, "TavikDecompressor") < 0) return NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|np:decompress", kwlist, &data,
                                   &max_length, &end))
    return NULL;
  PyObject *result = NULL;
  out_bytes ob = {NULL, 0};
  ACQUIRE_LOCK(self);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    goto done;
  }
  if (self->ended && data.len > 0) {
    PyErr_SetString(PyExc_ValueError, "data after the end of the input (end=True was given)");
    goto done;
  }
  if (end) self->ended = 1;
  end = self->ended;
  if (data.len > 0) self->fed = 1;
  if (end && !self->fed && self->whole) {
    /* No input at all: no file and no data, as tavik.decompress(b"") and
     * an empty TavikFile give. */
    self->eof = 1;
    self->needs_input = 0;
    result = PyBytes_FromStringAndSize(NULL, 0);
    goto done;
  }
  tavik_in_buffer in;
  if (self->pending_size) {
    size_t need = self->pending_size + (size_t)data.len;
    if (need > self->pending_cap) {
      char *grown = PyMem_Realloc(self->pending, need);
      if (!grown) {
        PyErr_NoMemory();
        goto done;
      }
      self->pending = grown;
      self->pending_cap = need;
    }
    memcpy(self->pending + self->pending_size, data.buf, (size_t)data.len);
    self->pending_size = need;
    in.src = self->pending;
    in.size = need;
  } else {
    in.src = data.buf;
    in.size = (size_t)data.len;
  }
  in.pos = 0;
  int magic_taken = self->magic_taken; /* as the previous call left the decoder */
  int status = TAVIK_OK;
  int room_left = 1;
  for (;;) {
    if (max_length >= 0 && ob.used >= max_length) {
      room_left = 0;
      break;
    }
    /* Room: what is left, or as much again as there is; never past max_length. */
    Py_ssize_t want = ob.bytes ? PyBytes_GET_SIZE(ob.bytes) - ob.used : 65536;
    if (want == 0) want = PyBytes_GET_SIZE(ob.bytes);
    if (max_length >= 0 && want > max_length - ob.used) want = max_length - ob.used;
    if (out_reserve(&ob, want) < 0) goto done;
    Py_ssize_t limit = PyBytes_GET_SIZE(ob.bytes);
    if (max_length >= 0 && limit > max_length) limit = max_length;
    tavik_out_buffer out = {PyBytes_AS_STRING(ob.bytes), (size_t)limit, (size_t)ob.used};
    size_t in_before = in.pos;
    /* The end is told once every byte has been taken: a failure only then is
     * a cut, one before it damage. */
    int last = end && in.pos == in.size;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decode(self->dec, &in, &out, last);
    Py_END_ALLOW_THREADS
    int progress = out.pos != (size_t)ob.used || in.pos != in_before;
    ob.used = (Py_ssize_t)out.pos;
    room_left = out.pos < out.size;
    keep_tail(self, (const unsigned char *)in.src + in_before, in.pos - in_before);
    /* The decoder says 0 again once it has taken in the first bytes after a
     * member; the last member's factor is kept. */
    int factor = tavik_decoder_block_factor(self->dec);
    self->magic_taken = factor == 0;
    if (factor > 0) self->block_factor = factor;
    if (status < 0) {
      int block = 0;
      tavik_decoder_error_detail(self->dec, &block, NULL);
      self->pending_size = 0;
      raise_status(last && status == TAVIK_DAMAGED ? STATUS_CUT : status, block);
      goto done;
    }
    if (status == TAVIK_FINISHED) break;
    if (end && !last && in.pos == in.size && room_left) continue; /* now tell the end */
    if (room_left && (in.pos == in.size || !progress)) break;
  }
  if (status == TAVIK_FINISHED) {
    /* Bytes that begin no file after the last member, all of them: those
     * the decoder consumed to tell them from a member, then the rest. */
    size_t held = 0;
    if (self->concatenated && in.pos == 0 && magic_taken && tavik_decoder_trailing(self->dec))
      held = held_trailing(self);
    Py_ssize_t rest = (Py_ssize_t)(in.size - in.pos);
    PyObject *unused = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)held + rest);
    if (!unused) goto done;
    memcpy(PyBytes_AS_STRING(unused), self->tail + self->tail_size - held, held);
    memcpy(PyBytes_AS_STRING(unused) + held, (const char *)in.src + in.pos, (size_t)rest);
    Py_SETREF(self->unused_data, unused);
    self->eof = 1;
    self->needs_input = 0;
    self->pending_size = 0;
  } else {
    if (end && room_left) {
      /* The library finishes or fails an input that has ended, once there
       * is room: never leave a caller waiting on one that does neither. */
      self->pending_size = 0;
      raise_status(STATUS_CUT, 0);
      goto done;
    }
    /* More input is wanted when all of it was taken and the room was not
     * the limit; otherwise the decoder may hold output for a call with b''. */
    self->needs_input = in.pos == in.size && room_left;
    if (keep_pending(self, &in) < 0) goto done;
  }
  result = out_finish(&ob);
done:
  out_drop(&ob);
  RELEASE_LOCK(self);
  PyBuffer_Release(&data);
  return result;
}

static PyObject *Decompressor_get_block_factor(Decompressor *self, void *closure) {
  (void)closure;
  return PyLong_FromLong(self->block_factor);
}

static PyMethodDef Decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))Decompressor_decompress,
     METH_VARARGS | METH_KEYWORDS, Decompressor_decompress_doc},
    {NULL, NULL, 0, NULL}};

static PyMemberDef Decompressor_members[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY,
     "True once the end of the input's last member has been reached."},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY,
     "The bytes found after the end: bytes that begin no file (or, with\n"
     "concatenated=False, whatever follows the first member)."},
    {"needs_input", T_BOOL, offsetof(Decompressor, needs_input), READONLY,
     "False when decompress() can give more output without more input."},
    {NULL, 0, 0, 0, NULL}};

static PyGetSetDef Decompressor_getset[] = {
    {"block_factor", (getter)Decompressor_get_block_factor, NULL,
     "The block factor of the last member whose header has been read (0 before).", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

PyDoc_STRVAR(Decompressor_doc,
"TavikDecompressor(*, threads=1, concatenated=True, run_block_factor=0, range=None)\n\n"
"An incremental decompressor. By default (concatenated=True) the input is\n"
"one or more tavik files one after another (members), restored as the\n"
"bytes of all of them, as tavik.decompress restores them; bytes after a\n"
"whole member that begin no file end it (eof, unused_data). Since another\n"
"member may always follow, the end of the input is given with end=True.\n"
"concatenated=False reads one file, as bz2.BZ2Decompressor reads one\n"
"stream: eof at its last block (a tagged file marks it; a plain one whose\n"
"last block is full ends only with end=True), the rest in unused_data.\n"
"range: a Range of a split plan, the input then its bytes alone.\n"
"run_block_factor (1..10) decodes a run of whole tagged records of a file\n"
"with that block factor, without the file header, from a record boundary\n"
"(see find_record).");

/* The NULL base type is filled in by PyType_Ready, so the type is not usable before the module's
   init function has run. PyType_GenericNew supplies the zeroed object that Decompressor_init
   depends on. */
static PyTypeObject DecompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tavik.TavikDecompressor",
    .tp_basicsize = sizeof(Decompressor),
    .tp_dealloc = (destructor)Decompressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = Decompressor_doc,
    .tp_methods = Decompressor_methods,
    .tp_members = Decompressor_members,
    .tp_getset = Decompressor_getset,
    .tp_init = (initproc)Decompressor_init,
    .tp_new = PyType_GenericNew,
};

/* ---- The module ------------------------------------------------------------ */

static PyMethodDef module_methods[] = {
    {"compress", (PyCFunction)(void (*)(void))py_compress, METH_VARARGS | METH_KEYWORDS,
     compress_doc},
    {"decompress", (PyCFunction)(void (*)(void))py_decompress, METH_VARARGS | METH_KEYWORDS,
     decompress_doc},
    {"decompress_run", (PyCFunction)(void (*)(void))py_decompress_run,
     METH_VARARGS | METH_KEYWORDS, decompress_run_doc},
    {"find_record", (PyCFunction)(void (*)(void))py_find_record, METH_VARARGS | METH_KEYWORDS,
     find_record_doc},
    {"split_plan", (PyCFunction)(void (*)(void))py_split_plan, METH_VARARGS | METH_KEYWORDS,
     split_plan_doc},
    {"join_ranges", py_join_ranges, METH_O, join_ranges_doc},
    {"decompress_range", (PyCFunction)(void (*)(void))py_decompress_range,
     METH_VARARGS | METH_KEYWORDS, decompress_range_doc},
    {"file_block_factor", py_file_block_factor, METH_O,
     "file_block_factor(data) -> int: the block factor in a tavik file's header."},
    {"compress_bound", py_compress_bound, METH_VARARGS,
     "compress_bound(size, block_factor=2) -> int: the largest file of size input bytes."},
    {"out_size_hint", py_out_size_hint, METH_O,
     "out_size_hint(block_factor) -> int: the largest record of a file."},
    {"error_message", py_error_message, METH_O,
     "error_message(status) -> str: the library's text for a status."},
    {"cpu_count", py_cpu_count, METH_NOARGS,
     "cpu_count() -> int: the CPUs this process may run on (what threads=0 means)."},
    {NULL, NULL, 0, NULL}};

/* The size -1 says that the module keeps its state in C globals, here the exception types, and so
   does not support being set up separately for several interpreters. */
static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tavik._tavik",
                                        "The C part of the tavik package.", -1, module_methods,
                                        NULL, NULL, NULL, NULL};

static int add_int(PyObject *m, const char *name, long value) {
  return PyModule_AddIntConstant(m, name, value);
}

PyMODINIT_FUNC PyInit__tavik(void) {
  if (PyType_Ready(&CompressorType) < 0 || PyType_Ready(&DecompressorType) < 0) return NULL;
  if (!RangeType.tp_name && PyStructSequence_InitType2(&RangeType, &range_desc) < 0) return NULL;
  PyObject *m = PyModule_Create(&module_def);
  if (!m) return NULL;
  TavikError = PyErr_NewExceptionWithDoc(
      "tavik.TavikError",
      "A tavik file could not be read or written; .status is the library's status.",
      PyExc_OSError, NULL);
  NotTavikError = TavikError ? PyErr_NewExceptionWithDoc(
                                   "tavik.NotTavikError",
                                   "The data is not a tavik file (no TVK2 header).",
                                   TavikError, NULL)
                             : NULL;
  DamagedError = NotTavikError ? PyErr_NewExceptionWithDoc(
                                     "tavik.DamagedError",
                                     "The tavik file is damaged or cut short; .block is the "
                                     "damaged block of a tagged file (from 1), or None.",
                                     TavikError, NULL)
                               : NULL;
  PyObject *bases = DamagedError ? PyTuple_Pack(2, DamagedError, PyExc_EOFError) : NULL;
  TruncatedError = bases ? PyErr_NewExceptionWithDoc(
                               "tavik.TruncatedError",
                               "The tavik file is cut short: its input ended inside a member. "
                               "Both a DamagedError and an EOFError, as bz2, gzip and lzma "
                               "raise EOFError for a cut file.",
                               bases, NULL)
                         : NULL;
  Py_XDECREF(bases);
  if (!TruncatedError) goto fail;
  Py_INCREF(TruncatedError);
  Py_INCREF(TavikError);
  Py_INCREF(NotTavikError);
  Py_INCREF(DamagedError);
  Py_INCREF(&CompressorType);
  Py_INCREF(&DecompressorType);
  Py_INCREF(&RangeType);
  if (PyModule_AddObject(m, "TavikError", TavikError) < 0 ||
      PyModule_AddObject(m, "NotTavikError", NotTavikError) < 0 ||
      PyModule_AddObject(m, "DamagedError", DamagedError) < 0 ||
      PyModule_AddObject(m, "TruncatedError", TruncatedError) < 0 ||
      PyModule_AddObject(m, "TavikCompressor", (PyObject *)&CompressorType) < 0 ||
      PyModule_AddObject(m, "TavikDecompressor", (PyObject *)&DecompressorType) < 0 ||
      PyModule_AddObject(m, "Range", (PyObject *)&RangeType) < 0)
    goto fail;
  if (add_int(m, "OK", TAVIK_OK) < 0 || add_int(m, "FINISHED", TAVIK_FINISHED) < 0 ||
      add_int(m, "NOT_TAVIK", TAVIK_NOT_TAVIK) < 0 || add_int(m, "DAMAGED", TAVIK_DAMAGED) < 0 ||
      add_int(m, "RANGE_DECODE_ERROR", TAVIK_RANGE_DECODE_ERROR) < 0 ||
      add_int(m, "ROOM_TOO_SMALL", TAVIK_ROOM_TOO_SMALL) < 0 ||
      add_int(m, "OUT_OF_MEMORY", TAVIK_OUT_OF_MEMORY) < 0 ||
      add_int(m, "BAD_PARAMETER", TAVIK_BAD_PARAMETER) < 0 ||
      add_int(m, "INTERNAL_ERROR", TAVIK_INTERNAL_ERROR) < 0 ||
      add_int(m, "BLOCK_TOO_LARGE", TAVIK_BLOCK_TOO_LARGE) < 0 ||
      add_int(m, "NOT_FOUND", TAVIK_NOT_FOUND) < 0 ||
      add_int(m, "READ_ERROR", TAVIK_READ_ERROR) < 0 ||
      add_int(m, "DEFAULT_BLOCK_FACTOR", TAVIK_DEFAULT_BLOCK_FACTOR) < 0 ||
      add_int(m, "BLOCK_UNIT", TAVIK_BLOCK_UNIT) < 0 ||
      PyModule_AddStringConstant(m, "library_version", tavik_version()) < 0 ||
      PyModule_AddStringConstant(m, "header_version", TAVIK_VERSION_STRING) < 0)
    goto fail;
  return m;
fail:
  Py_DECREF(m);
  return NULL;
}
