// Results of the engine and its stages. Nothing below the command-line front
// end prints or ends the process: a failure travels up as one of these, and
// the front end (or the library's caller) decides what to say.
#pragma once

namespace tavik {

enum class Status : int {
  kOk = 0,
  kNotTavik,          // no magic, another magic, or a block factor outside 1 .. 10
  kDamaged,           // a record cut short, a block no compressor wrote, or a tag that disagrees;
                      // detail: the block (counted from 1) when it is known
  kRangeDecodeError,  // the range decoder met a quotient with no slot; detail: the table size
  kOutOfMemory,
  kInternalError,     // a consistency check of our own failed (the doubling sort's: details row and group)
  kBlockTooLarge,     // a payload too long for the record's 24-bit length field
  kBadParameter,
};

// A status with the numbers that some messages show.
struct Failure {
  Status status = Status::kOk;
  int detail = 0;
  int detail2 = 0;
};

}  // namespace tavik
