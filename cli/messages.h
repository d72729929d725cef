// Every text that tavik prints, in one place.
//
// The Japanese texts are Shift_JIS (code page 932) bytes, written as escapes so
// that the source stays plain ASCII; the comment above each gives its meaning.
// Messages with %s take a file name exactly as typed on the command line.
#pragma once

namespace tavik {

// option list of the usage text
inline constexpr char kUsageHelp[] =
    "  -d  : \x89\xF0\x93\x80\n  -e  : \x88\xB3\x8Fk\n  -bn : \x83o\x83" "b\x83t\x83@\x83T\x83" "C\x83Y (n * 512kbyte : default = 2)\n  -s  : Larsson, Sadakane \x96@ \x82\xC5\x83\x5C\x81[\x83g\n  -v  : \x8E\xC0\x8Ds\x8Co\x89\xDF\x82\xF0\x95\x5C\x8E\xA6\x82\xB7\x82\xE9\n";
// give -b a number from 1 to 10
inline constexpr char kMsgBadBlockFactor[] =
    "-b \x83I\x83v\x83V\x83\x87\x83\x93\x82\xC9\x82\xCD\x90\x94\x92l (1 - 10) \x82\xF0\x8Ew\x92\xE8\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";
// give -t a number from 0 to 256
inline constexpr char kMsgBadThreads[] =
    "-t \x83I\x83v\x83V\x83\x87\x83\x93\x82\xC9\x82\xCD\x90\x94\x92l (0 - 256) \x82\xF0\x8Ew\x92\xE8\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";
// invalid option
inline constexpr char kMsgBadOption[] =
    "\x95s\x90\xB3\x82\xC8\x83I\x83v\x83V\x83\x87\x83\x93\x82\xC5\x82\xB7\n";
// -d and -e cannot be given together
inline constexpr char kMsgBothModes[] =
    "-d \x82\xC6 -e \x82\xCD\x93\xAF\x8E\x9E\x82\xC9\x8Ew\x92\xE8\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\n";
// give either -d or -e
inline constexpr char kMsgNoMode[] =
    "-d \x82\xC6 -e \x82\xCC\x82\xC7\x82\xBF\x82\xE7\x82\xA9\x82\xF0\x8Ew\x92\xE8\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";
// no input file name
inline constexpr char kMsgNoInput[] =
    "\x93\xFC\x97\xCD\x83t\x83@\x83" "C\x83\x8B\x96\xBC\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\n";
// no output file name
inline constexpr char kMsgNoOutput[] =
    "\x8Fo\x97\xCD\x83t\x83@\x83" "C\x83\x8B\x96\xBC\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1\n";
// tavik cannot process this file (%s: input name)
inline constexpr char kMsgNotTavik[] =
    "tavik \x82\xC5\x82\xCD\x8F\x88\x97\x9D\x82\xC5\x82\xAB\x82\xC8\x82\xA2\x83t\x83@\x83" "C\x83\x8B\x82\xC5\x82\xB7 %s\n";
// the file is damaged (%s: input name)
inline constexpr char kMsgDamaged[] =
    "\x83t\x83@\x83" "C\x83\x8B\x82\xAA\x89\xF3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7 %s\n";
// the file is not found (%s: input name)
inline constexpr char kMsgNotFound[] =
    "%s \x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\n";
// the file cannot be opened (%s: output name)
inline constexpr char kMsgCannotOpen[] =
    "%s \x82\xF0\x83I\x81[\x83v\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\n";
// cannot write to the file (%s: output name)
inline constexpr char kMsgCannotWrite[] =
    "%s \x82\xC9\x8F\x91\x82\xAB\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1\n";
// cannot read the file (%s: input name)
inline constexpr char kMsgCannotRead[] =
    "%s \x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1\n";
// input and output are the same file (%s: output name)
inline constexpr char kMsgSameFile[] =
    "\x93\xFC\x97\xCD\x83t\x83@\x83" "C\x83\x8B\x82\xC6\x8Fo\x97\xCD\x83t\x83@\x83" "C\x83\x8B\x82\xAA\x93\xAF\x82\xB6\x82\xC5\x82\xB7 %s\n";
// a block's compressed form is too large for the format (%s: input name)
inline constexpr char kMsgBlockTooLarge[] =
    "\x83u\x83\x8D\x83" "b\x83N\x82\xCC\x88\xB3\x8Fk\x8C\x8B\x89\xCA\x82\xAA\x91\xE5\x82\xAB\x82\xB7\x82\xAC\x82\xDC\x82\xB7 %s\n";
// progress label of the two-stage sort
inline constexpr char kLabelTwoStageSort[] =
    "Sorting (Two Stage Sort [\x8EO\x95\xAA\x8A\x84\x96@:ratio-2]) ...";

// Texts that are printed as they stand.
inline constexpr char kUsageTitle[] = "tavik ver 2.0\n";
inline constexpr char kUsageLine[] = "usage : tavik [options] input_file output_file\n";
inline constexpr char kMsgOutOfMemory[] = "Out of Memory\n";
inline constexpr char kMsgRangeDecodeError[] = "RangeCoder : decode error %d\n";
inline constexpr char kMsgBlockSortError[] = "BlockSort error %d - %d\n";

// Progress report of -v.
inline constexpr char kProgInput[] = "Input data <= %d bytes\n";
inline constexpr char kProgOutput[] = "Output data => %d bytes\n\n";
inline constexpr char kProgDone[] = " done %.3f sec\n";
inline constexpr char kProgTotal[] = "Total Time %.3f sec\n";
inline constexpr char kLabelLsSort[] = "Sorting (Larsson, Sadakane method) ...";
inline constexpr char kProgFallback[] = "too repetitive\nuse Larsson, Sadakane method ...";
inline constexpr char kLabelMtfEncode[] = "Move To Front encoding ...";
inline constexpr char kLabelRleEncode[] = "Run Length encoding ...";
inline constexpr char kProgRleSkipped[] = " size over, skipped Run Length encoding\n";
inline constexpr char kLabelRangeEncode[] = "RangeCoder encoding ...";
inline constexpr char kLabelRangeDecode[] = "RangeCoder decoding ...";
inline constexpr char kLabelRleDecode[] = "Run Length decoding ...";
inline constexpr char kProgRleDecodeSkipped[] = "Skipped Run Length decoding\n";
inline constexpr char kLabelMtfDecode[] = "Move To Front decoding ...";
inline constexpr char kLabelBwtDecode[] = "BlockSort decoding ...";

}  // namespace tavik
