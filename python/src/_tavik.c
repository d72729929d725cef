/* tavik._tavik: the Python binding's C part, on libtavik's public header.
 *
 * The one-shot functions, the incremental Compressor and Decompressor, the
 * record-boundary search and the decoding of a run of tagged records. Every
 * call into the library runs with the GIL released; an object is guarded by
 * a lock of its own, so that two Python threads sharing one object take
 * turns instead of racing inside the library. Python-facing names and the
 * file objects live in tavik/__init__.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <structmember.h>

#include <stdint.h>
#include <string.h>

#include <tavik.h>

/* ---- Errors ---------------------------------------------------------------- */

static PyObject *TavikError;    /* OSError subclass: every failure of a file */
static PyObject *NotTavikError; /* TAVIK_NOT_TAVIK */
static PyObject *DamagedError;  /* TAVIK_DAMAGED, TAVIK_RANGE_DECODE_ERROR */

/* Raises the exception for a negative status: MemoryError for
 * TAVIK_OUT_OF_MEMORY, ValueError for TAVIK_BAD_PARAMETER, otherwise the
 * TavikError (or subclass) with .status and, for a damaged tagged file, the
 * damaged block's number (counted from 1) in .block. Returns NULL. */
static PyObject *raise_status(int status, int block) {
  /* The text is fetched before the status is sorted, as the ValueError and the TavikError branches
     both build their message from it. */
  const char *text = tavik_error_message(status);
  if (status == TAVIK_OUT_OF_MEMORY) return PyErr_NoMemory();
  if (status == TAVIK_BAD_PARAMETER) {
    PyErr_Format(PyExc_ValueError, "tavik: %s", text);
    return NULL;
  }
  /* Any status not picked out below stays a plain TavikError. Both subclasses derive from it, so a
     caller catching TavikError, or OSError, gets them too. */
  PyObject *type = TavikError;
  if (status == TAVIK_NOT_TAVIK) type = NotTavikError;
  if (status == TAVIK_DAMAGED || status == TAVIK_RANGE_DECODE_ERROR) type = DamagedError;
  PyObject *msg = block > 0 ? PyUnicode_FromFormat("tavik: %s (block %d)", text, block)
                            : PyUnicode_FromFormat("tavik: %s", text);
  if (!msg) return NULL;
  PyObject *exc = PyObject_CallFunctionObjArgs(type, msg, NULL);
  Py_DECREF(msg);
  if (!exc) return NULL;
  PyObject *st = PyLong_FromLong(status);
  /* None is given a reference of its own here, so that bl is owned on both paths and the
     Py_XDECREF below is right for either. */
  PyObject *bl = block > 0 ? PyLong_FromLong(block) : (Py_INCREF(Py_None), Py_None);
  int failed = !st || !bl || PyObject_SetAttrString(exc, "status", st) < 0 ||
               PyObject_SetAttrString(exc, "block", bl) < 0;
  Py_XDECREF(st);
  Py_XDECREF(bl);
  /* The attributes are set before the exception is raised. If setting one failed, the exception
     from that failure stays pending instead. PyErr_SetObject takes its own references, so exc is
     released in both cases. */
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
  /* -1 stands for "not given" in both arguments. With compresslevel=9 alone the factor becomes 9;
     compresslevel=0 is copied over too and then refused by the range check, whose message speaks
     of block_factor. */
  if (level != -1) {
    if (*factor != -1) {
      PyErr_SetString(PyExc_TypeError, "give block_factor or compresslevel, not both");
      return -1;
    }
    *factor = level;
  }
  if (*factor == -1) *factor = TAVIK_DEFAULT_BLOCK_FACTOR;
  return check_range("block_factor", *factor, 1, 10);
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

/* ---- One-shot functions ---------------------------------------------------- */

PyDoc_STRVAR(compress_doc,
"compress(data, block_factor=2, *, threads=1, check=False, doubling_sort=False) -> bytes\n\n"
"Compress data (a bytes-like object) into one tavik file.\n\n"
"block_factor (1..10) sets blocks of block_factor * 512 KiB (compresslevel=,\n"
"bz2's name, is taken for it); threads (0..256) the library's worker threads\n"
"(1: the calling thread alone, 0: one per CPU); check writes a tagged file (a\n"
"tag at the end of every record, as the executable's -c), which is checked\n"
"when read and can be split; doubling_sort sorts every block with the\n"
"doubling sort (the executable's -s). The bytes are the executable's for the\n"
"same options, whatever the thread count.");

static PyObject *py_compress(PyObject *self, PyObject *args, PyObject *kwargs) {
  /* The order follows the format string: data and block_factor may be positional, while those
     after the $ are keyword-only. compresslevel comes last and so is parsed into level. */
  static char *kwlist[] = {"data",          "block_factor",  "threads", "check",
                           "doubling_sort", "compresslevel", NULL};
  Py_buffer data;
  int block_factor = -1, level = -1, threads = 1, check = 0, doubling = 0;
  (void)self;
  /* From here on data holds a buffer export, which keeps its memory in place while the GIL is
     released below. Each later exit has to pass through done to release it. */
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i$ippi:compress", kwlist, &data,
                                   &block_factor, &threads, &check, &doubling, &level))
    return NULL;
  PyObject *result = NULL;
  if (block_factor_or_level(&block_factor, level) < 0 ||
      check_range("threads", threads, 0, 256) < 0)
    goto done;
  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = block_factor;
  params.threads = threads;
  params.check = check;
  params.doubling_sort = doubling;
  /* The bound is the size of the first allocation, not of the result; the bytes object is cut to
     written at the end. */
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
      /* A second attempt makes sense only if the library named a size larger than the one just
         tried. Otherwise the loop ends with the status still TAVIK_ROOM_TOO_SMALL, and the check
         after it drops the buffer and raises. */
      if (written <= bound || written > (size_t)PY_SSIZE_T_MAX) break;
      bound = written;
      Py_CLEAR(result);
    }
    /* The object is created uninitialised and filled with the GIL released. That is allowed
       because no other code can see it before this function returns it. */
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
  /* A failed resize has already released the object and set MemoryError, so NULL is all that is
     left to return. */
  if (_PyBytes_Resize(&result, (Py_ssize_t)written) < 0) result = NULL;
done:
  PyBuffer_Release(&data);
  return result;
}

/* Feeds in to dec until the file ends (TAVIK_FINISHED), the input runs out
 * (with end given) or a failure, appending the output to ob. Returns the
 * status; for a failure *block gets the damaged block from the decoder. */
#define PYTHON_ERROR (-1000) /* a Python exception is set */

/* The caller owns dec, in and ob and can go on with them after a return: in->pos and ob->used
   carry the position over, which is how py_decompress strings several files together into one
   result. */
static int decode_all(tavik_decoder *dec, tavik_in_buffer *in, out_bytes *ob, int end,
                      Py_ssize_t first_room, int *block) {
  Py_ssize_t room = first_room;
  *block = 0;
  for (;;) {
    if (out_reserve(ob, room) < 0) return PYTHON_ERROR;
    /* Rebuilt on each turn, as out_reserve may have moved the bytes. The position starts at
       ob->used, so new output is put after the old. */
    tavik_out_buffer out = {PyBytes_AS_STRING(ob->bytes), (size_t)PyBytes_GET_SIZE(ob->bytes),
                            (size_t)ob->used};
    size_t in_before = in->pos;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decode(dec, in, &out, end);
    Py_END_ALLOW_THREADS
    int room_left = out.pos < out.size;
    /* Compared before ob->used is updated below, or output would never count as progress. */
    int progress = out.pos != (size_t)ob->used || in->pos != in_before;
    ob->used = (Py_ssize_t)out.pos;
    if (status < 0) {
      /* The block number is fetched at once, while the decoder still holds the failure; the caller
         may reset or free it later. */
      tavik_decoder_error_detail(dec, block, NULL);
      return status;
    }
    if (status == TAVIK_FINISHED) return status;
    /* Input used up while room was left means the decoder has nothing more to give. A full buffer
       proves nothing, as more output may be waiting, so that case goes round again. The progress
       test keeps a call that neither reads nor writes from looping forever. */
    if (room_left && (in->pos == in->size || !progress)) return status;
    /* Asking for the whole current size makes out_reserve double the object once anything has been
       written to it, because the free part is then smaller than that. */
    room = PyBytes_GET_SIZE(ob->bytes); /* full: grow */
  }
}

PyDoc_STRVAR(decompress_doc,
"decompress(data, *, threads=1) -> bytes\n\n"
"Decompress data, one tavik file or several concatenated. Bytes after the\n"
"last file that are no tavik file are ignored, as bz2.decompress ignores\n"
"them. A file that is not tavik's raises NotTavikError; a damaged or cut\n"
"one DamagedError.");

static PyObject *py_decompress(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "threads", NULL};
  Py_buffer data;
  int threads = 1;
  (void)self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$i:decompress", kwlist, &data, &threads))
    return NULL;
  PyObject *result = NULL;
  tavik_decoder *dec = NULL;
  /* Shared by all the files in data: each one's output is appended here, and a failure in a later
     file discards the output of the earlier ones as well. */
  out_bytes ob = {NULL, 0};
  if (check_range("threads", threads, 0, 256) < 0) goto done;
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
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
  /* Only a hint for the size: a zero or negative answer is passed over here, and it is the decoder
     that reports data which is no tavik file. */
  int factor = tavik_file_block_factor(data.buf, (size_t)data.len);
  /* For 1000 input bytes and factor 2 the first guess of 4000 is raised to 2 * 524288 = 1048576.
     For 1000000 input bytes the guess of 4000000 is larger already and stays. */
  if (factor > 0 && first < (Py_ssize_t)factor * 524288) first = (Py_ssize_t)factor * 524288;
  if (first < 4096) first = 4096;
  int files = 0;
  /* One turn for each concatenated file, with in.pos carried from one to the next. Empty data
     never enters the loop, so it gives b'' and no error. */
  while (in.pos < in.size) {
    int block = 0;
    /* The decoder is fresh for the first file; after that it has to be reset before it can begin
       another. Reusing it saves creating one for each file. */
    if (files > 0) {
      int status;
      Py_BEGIN_ALLOW_THREADS
      status = tavik_decoder_reset(dec, &params);
      Py_END_ALLOW_THREADS
      if (status != TAVIK_OK) {
        raise_status(status, 0);
        goto done;
      }
    }
    int status = decode_all(dec, &in, &ob, 1, first, &block);
    if (status == PYTHON_ERROR) goto done;
    if (status < 0) {
      /* Bytes after a whole file that are no tavik file: ignored. */
      if (files > 0 && status == TAVIK_NOT_TAVIK) break;
      raise_status(status, block);
      goto done;
    }
    /* Counted only after a file was decoded without error. This is what makes TAVIK_NOT_TAVIK an
       error for the first file but the end of the data for a later one. */
    files++;
    /* The large first room was for the start of the output. Later files append to an object that
       has already grown, so a small minimum is enough and doubling does the rest. */
    first = 4096;
  }
  result = out_finish(&ob);
done:
  /* Success comes through here too; out_finish has then emptied ob, and result is not touched. */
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
  if (check_range("block_factor", block_factor, 1, 10) < 0 ||
      check_range("threads", threads, 0, 256) < 0)
    goto done;
  /* Dividing the maximum keeps the product below from overflowing. A count of 0 is accepted and
     gives a room of 0 bytes. */
  if (blocks < 0 || blocks > PY_SSIZE_T_MAX / ((Py_ssize_t)block_factor * 524288)) {
    PyErr_SetString(PyExc_ValueError, "blocks out of range");
    goto done;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  /* This tells the library that data starts at a record and has no file header; the block factor
     must come from the caller because there is no header to read it from. */
  params.run_block_factor = block_factor;
  /* Three records at factor 2 get 3 * 2 * 524288 = 3145728 bytes. Too low a count of blocks is not
     fatal, because the loop can try once more. */
  size_t room = (size_t)blocks * (size_t)block_factor * 524288u;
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
      /* got now holds the room the library asked for. The first buffer is freed before the larger
         one is allocated, so that the two are never held together. */
      Py_CLEAR(result);
      room = got;
      continue;
    }
    /* A second TAVIK_ROOM_TOO_SMALL ends up here as well and is raised like any other failure, so
       there are at most two attempts. */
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
  if (size < 0 || check_range("block_factor", factor, 1, 10) < 0) {
    /* A negative size skips the range check, so no exception is set yet and one is made here. A
       bad factor already has its message, which must not be replaced. */
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "size must be >= 0");
    return NULL;
  }
  return PyLong_FromSize_t(tavik_compress_bound((size_t)size, factor));
}

static PyObject *py_out_size_hint(PyObject *self, PyObject *arg) {
  (void)self;
  long factor = PyLong_AsLong(arg);
  /* -1 is also a number PyLong_AsLong can return for a real argument, so only PyErr_Occurred tells
     a failed conversion apart. A real -1 goes on to the range check and is refused there. */
  if (factor == -1 && PyErr_Occurred()) return NULL;
  if (check_range("block_factor", (int)factor, 1, 10) < 0) return NULL;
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
  int block_factor = -1, level = -1, threads = 1, check = 0, doubling = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i$ippi:TavikCompressor", kwlist,
                                   &block_factor, &threads, &check, &doubling, &level))
    return -1;
  if (block_factor_or_level(&block_factor, level) < 0 ||
      check_range("threads", threads, 0, 256) < 0)
    return -1;
  /* A second __init__ is refused, since replacing enc would leak the first encoder and lose the
     input it holds. */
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
  /* If this fails the encoder stays in self->enc, and Compressor_dealloc frees it with the object. */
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
  if (!PyArg_ParseTuple(args, "y*:compress", &data)) return NULL;
  PyObject *result = NULL;
  /* Taken after the arguments are parsed, so a wrong argument raises without waiting for another
     thread. The flushed flag is read under the lock because a flush() elsewhere may just be
     setting it. */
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
  PyObject *result = NULL;
  ACQUIRE_LOCK(self);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
  } else {
    /* Set before the encoder runs, so a flush that fails cannot be repeated and no data can be
       added to a file whose end was already begun. */
    self->flushed = 1;
    /* There is no new input; the end flag alone makes the encoder write out what it holds and
       finish the file. */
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
"TavikCompressor(block_factor=2, *, threads=1, check=False, doubling_sort=False)\n\n"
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
  /* State of one decompression. Each call to decompress() joins its data to the pending bytes,
     decodes, and stores what was not consumed for the next call. The memory starts zeroed, so dec,
     lock, pending and eof need no setting before Decompressor_init, and dealloc can handle an
     object that was never initialised. */
  PyObject_HEAD
  tavik_decoder *dec;
  /* Guards the decoder and also pending, eof, needs_input and unused_data, which decompress()
     changes together. */
  PyThread_type_lock lock;
  char *pending;       /* input given but not consumed yet */
  size_t pending_size; /* bytes at pending */
  /* Bytes allocated at pending, never less than pending_size. The buffer is kept when pending_size
     drops to 0, so that later calls can use it again. */
  size_t pending_cap;
  char eof;
  /* A char, like eof, because the T_BOOL members read exactly one char. */
  char needs_input;
  /* An owned reference: b'' from init on, replaced once when the end of the file is found. */
  PyObject *unused_data;
} Decompressor;

static int Decompressor_init(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"threads", "run_block_factor", NULL};
  int threads = 1, run = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$ii:TavikDecompressor", kwlist, &threads,
                                   &run))
    return -1;
  /* Zero is allowed for run_block_factor, unlike in decompress_run, and is the default for a whole
     file with its header. */
  if (check_range("threads", threads, 0, 256) < 0 ||
      check_range("run_block_factor", run, 0, 10) < 0)
    return -1;
  if (self->dec) {
    PyErr_SetString(PyExc_RuntimeError, "TavikDecompressor is already initialised");
    return -1;
  }
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  params.run_block_factor = run;
  Py_BEGIN_ALLOW_THREADS
  self->dec = tavik_decoder_create(&params);
  Py_END_ALLOW_THREADS
  if (!self->dec) {
    PyErr_NoMemory();
    return -1;
  }
  if (!self->lock) self->lock = PyThread_allocate_lock();
  if (!self->lock) {
    PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
    return -1;
  }
  /* A new decoder has no output to give, so the first call has to bring data. */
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

PyDoc_STRVAR(Decompressor_decompress_doc,
"decompress(data, max_length=-1, end=False) -> bytes\n\n"
"Give compressed data to the decompressor; returns the restored bytes ready\n"
"so far. With max_length >= 0 at most max_length bytes are returned; when\n"
"more could follow, needs_input is False and a call with b'' gives them.\n"
"end=True says that data holds the last of the input: a file cut short\n"
"then raises DamagedError, and an untagged file whose length is a whole\n"
"number of blocks, which has no other end mark, is finished (eof).\n"
"After the end of the file eof is True and the bytes after it are in\n"
"unused_data; a further call raises EOFError.");

static PyObject *Decompressor_decompress(Decompressor *self, PyObject *args, PyObject *kwargs) {
  static char *kwlist[] = {"data", "max_length", "end", NULL};
  Py_buffer data;
  Py_ssize_t max_length = -1;
  int end = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|np:decompress", kwlist, &data,
                                   &max_length, &end))
    return NULL;
  PyObject *result = NULL;
  out_bytes ob = {NULL, 0};
  ACQUIRE_LOCK(self);
  /* Checked under the lock, as another thread may have reached the end while this one waited. The
     data passed in is not stored anywhere in this case. */
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    goto done;
  }
  tavik_in_buffer in;
  /* The decoder takes one contiguous input, so left-over bytes and new ones have to be joined in
     pending. With nothing left over the caller's buffer is used directly and the copy is saved. */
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
    /* Set after the realloc, which may have moved the buffer. */
    in.src = self->pending;
    in.size = need;
  } else {
    in.src = data.buf;
    in.size = (size_t)data.len;
  }
  in.pos = 0;
  int status = TAVIK_OK;
  int room_left = 1;
  for (;;) {
    /* Tested before each decoder call, so max_length=0 returns b'' without decoding and just
       stores the input. Clearing room_left makes needs_input False below, which tells the caller
       that output may be waiting. */
    if (max_length >= 0 && ob.used >= max_length) {
      room_left = 0;
      break;
    }
    /* Room: what is left, or as much again as there is; never past max_length. */
    Py_ssize_t want = ob.bytes ? PyBytes_GET_SIZE(ob.bytes) - ob.used : 65536;
    /* The object is full, so as much again is asked for. */
    if (want == 0) want = PyBytes_GET_SIZE(ob.bytes);
    /* With max_length=100000 the first turn asks for 65536. Once that is full, the 65536 wanted
       next are cut to the 34464 that remain. */
    if (max_length >= 0 && want > max_length - ob.used) want = max_length - ob.used;
    if (out_reserve(&ob, want) < 0) goto done;
    /* out_reserve at least doubles, so in that example the object now has 131072 bytes, more than
       may be returned. The decoder is therefore told a size of 100000 and cannot write beyond it. */
    Py_ssize_t limit = PyBytes_GET_SIZE(ob.bytes);
    if (max_length >= 0 && limit > max_length) limit = max_length;
    tavik_out_buffer out = {PyBytes_AS_STRING(ob.bytes), (size_t)limit, (size_t)ob.used};
    size_t in_before = in.pos;
    Py_BEGIN_ALLOW_THREADS
    status = tavik_decode(self->dec, &in, &out, end);
    Py_END_ALLOW_THREADS
    int progress = out.pos != (size_t)ob.used || in.pos != in_before;
    ob.used = (Py_ssize_t)out.pos;
    room_left = out.pos < out.size;
    if (status < 0) {
      int block = 0;
      tavik_decoder_error_detail(self->dec, &block, NULL);
      /* After a failure the stored input is given up, and so is the output of this call. The block
         number is read from the decoder first so that the exception can carry it. */
      self->pending_size = 0;
      raise_status(status, block);
      goto done;
    }
    if (status == TAVIK_FINISHED) break;
    /* Room left with all input taken means more input is needed. No progress ends the loop even if
       input remains; keep_pending then stores that input for the next call. */
    if (room_left && (in.pos == in.size || !progress)) break;
  }
  if (status == TAVIK_FINISHED) {
    self->eof = 1;
    self->needs_input = 0;
    /* Copied into a bytes object of its own, since in.src is either the caller's buffer, released
       below, or pending. */
    PyObject *rest =
        PyBytes_FromStringAndSize((const char *)in.src + in.pos, (Py_ssize_t)(in.size - in.pos));
    if (!rest) goto done;
    /* Py_SETREF stores the new object before it drops the old one, so the member never points at a
       freed object. */
    Py_SETREF(self->unused_data, rest);
    self->pending_size = 0;
  } else {
    /* More input is wanted when all of it was taken and the room was not
     * the limit; otherwise the decoder may hold output for a call with b''. */
    self->needs_input = in.pos == in.size && room_left;
    /* Has to come before the buffer is released at done, because in may still point into the
       caller's data. */
    if (keep_pending(self, &in) < 0) goto done;
  }
  /* Takes the bytes out of ob, so the out_drop below finds nothing on success and frees the output
     on the failure paths. */
  result = out_finish(&ob);
done:
  out_drop(&ob);
  RELEASE_LOCK(self);
  PyBuffer_Release(&data);
  return result;
}

static PyObject *Decompressor_get_block_factor(Decompressor *self, void *closure) {
  (void)closure;
  return PyLong_FromLong(tavik_decoder_block_factor(self->dec));
}

static PyMethodDef Decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))Decompressor_decompress,
     METH_VARARGS | METH_KEYWORDS, Decompressor_decompress_doc},
    {NULL, NULL, 0, NULL}};

/* All read-only from Python. T_OBJECT_EX raises AttributeError while unused_data is still NULL,
   that is, on an object whose __init__ has not run. */
static PyMemberDef Decompressor_members[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY,
     "True once the end of the file has been reached."},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY,
     "The bytes found after the end of the file."},
    {"needs_input", T_BOOL, offsetof(Decompressor, needs_input), READONLY,
     "False when decompress() can give more output without more input."},
    {NULL, 0, 0, 0, NULL}};

static PyGetSetDef Decompressor_getset[] = {
    {"block_factor", (getter)Decompressor_get_block_factor, NULL,
     "The file's block factor, once its header has been read (0 before).", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

PyDoc_STRVAR(Decompressor_doc,
"TavikDecompressor(*, threads=1, run_block_factor=0)\n\n"
"An incremental decompressor of one tavik file. run_block_factor (1..10)\n"
"decodes a run of whole tagged records of a file with that block factor,\n"
"without the file header, from a record boundary (see find_record).");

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
  /* The types must be ready before anything can make an instance of them or add them to the
     module. */
  if (PyType_Ready(&CompressorType) < 0 || PyType_Ready(&DecompressorType) < 0) return NULL;
  PyObject *m = PyModule_Create(&module_def);
  if (!m) return NULL;
  TavikError = PyErr_NewExceptionWithDoc(
      "tavik.TavikError",
      "A tavik file could not be read or written; .status is the library's status.",
      PyExc_OSError, NULL);
  /* Each exception is created only if the one before it succeeded, because TavikError is the base
     of the other two. A failure anywhere thus leaves DamagedError NULL, and one test below covers
     all three. */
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
  if (!DamagedError) goto fail;
  /* PyModule_AddObject takes over a reference when it succeeds. The extra one keeps the static
     pointers valid for raise_status even if someone deletes the names from the module. */
  Py_INCREF(TavikError);
  Py_INCREF(NotTavikError);
  Py_INCREF(DamagedError);
  Py_INCREF(&CompressorType);
  Py_INCREF(&DecompressorType);
  if (PyModule_AddObject(m, "TavikError", TavikError) < 0 ||
      PyModule_AddObject(m, "NotTavikError", NotTavikError) < 0 ||
      PyModule_AddObject(m, "DamagedError", DamagedError) < 0 ||
      PyModule_AddObject(m, "TavikCompressor", (PyObject *)&CompressorType) < 0 ||
      PyModule_AddObject(m, "TavikDecompressor", (PyObject *)&DecompressorType) < 0)
    goto fail;
  /* Each call runs only if those before it succeeded, so the first failure goes to fail with its
     exception still set. BLOCK_UNIT is the same 524288 that this code multiplies by the block
     factor. library_version is asked of the library at run time, while header_version was fixed at
     compile time, so Python code can compare the two. */
  if (add_int(m, "OK", TAVIK_OK) < 0 || add_int(m, "FINISHED", TAVIK_FINISHED) < 0 ||
      add_int(m, "NOT_TAVIK", TAVIK_NOT_TAVIK) < 0 || add_int(m, "DAMAGED", TAVIK_DAMAGED) < 0 ||
      add_int(m, "RANGE_DECODE_ERROR", TAVIK_RANGE_DECODE_ERROR) < 0 ||
      add_int(m, "ROOM_TOO_SMALL", TAVIK_ROOM_TOO_SMALL) < 0 ||
      add_int(m, "OUT_OF_MEMORY", TAVIK_OUT_OF_MEMORY) < 0 ||
      add_int(m, "BAD_PARAMETER", TAVIK_BAD_PARAMETER) < 0 ||
      add_int(m, "INTERNAL_ERROR", TAVIK_INTERNAL_ERROR) < 0 ||
      add_int(m, "BLOCK_TOO_LARGE", TAVIK_BLOCK_TOO_LARGE) < 0 ||
      add_int(m, "NOT_FOUND", TAVIK_NOT_FOUND) < 0 ||
      add_int(m, "DEFAULT_BLOCK_FACTOR", TAVIK_DEFAULT_BLOCK_FACTOR) < 0 ||
      add_int(m, "BLOCK_UNIT", 524288) < 0 ||
      PyModule_AddStringConstant(m, "library_version", tavik_version()) < 0 ||
      PyModule_AddStringConstant(m, "header_version", TAVIK_VERSION_STRING) < 0)
    goto fail;
  return m;
fail:
  /* Dropping the module also drops the objects already added to it. The exception set by the
     failed step stays pending and is what the import reports. */
  Py_DECREF(m);
  return NULL;
}
