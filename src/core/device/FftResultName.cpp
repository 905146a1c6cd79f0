/*
 * Turns an FFT result code into fixed text by table lookup.
 */
#include "core/device/Fft.h"

namespace pinpoint::device {

const char* FftResultName(FftResult result) {
  // The order must follow the codes in Fft.h: 8 gives "invalid size", while -1 and 10 fall outside
  // the table.
  static const char* const names[] = {"success",        "invalid plan",  "alloc failed",
                                      "invalid type",   "invalid value", "internal error",
                                      "exec failed",    "setup failed",  "invalid size",
                                      "unaligned data"};
  if (result < 0 || result >= int(sizeof names / sizeof names[0])) return "unknown error";
  return names[result];
}

}  // namespace pinpoint::device
