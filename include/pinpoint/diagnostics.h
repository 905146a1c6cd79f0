/* pinpoint - text and image output of the library, and binding checks. */
#ifndef PINPOINT_DIAGNOSTICS_H
#define PINPOINT_DIAGNOSTICS_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Diagnostics
 * --------------------------------------------------------------------------------------------- */

typedef void (*DebugPrintCallback)(const char* text);
typedef void (*DebugImageCallback)(int width, int height, int numImages, const float* data,
                                   const char* label);

/* Formats (at most 1023 characters; longer text is cut) and sends the text to the print callback
 * if one is set, and to standard output. Serialised process-wide. */
PINPOINT_API void DebugPrintf(const char* format, ...) PINPOINT_PRINTF(1, 2);
/* Installs the print callback; NULL removes it. Text printed from inside the callback (by
 * DebugPrintf or a failing call it makes) goes to standard output only. */
PINPOINT_API void SetDebugPrintCallback(DebugPrintCallback callback);
/* Hands numImages images of width x height floats to the image callback, if one is set; not from
 * inside the image callback itself, which is never entered twice. */
PINPOINT_API void ShowDebugImage(int width, int height, int numImages, const float* data,
                                 const char* label);
PINPOINT_API void SetDebugImageCallback(DebugImageCallback callback);
/* Index of the separator-delimited field of `text` in which `part` first occurs as a substring,
 * or -1 when it does not occur (or either text is NULL). */
PINPOINT_API int FindIndexInSplitString(const char* text, const char* part, char separator);
/* The instruction set the host's fit and detection kernels run on: "x86-64", "x86-64-v3" (AVX2)
 * or "x86-64-v4" (AVX-512), the best this CPU supports among those built, chosen at the first call
 * that needs it; PINPOINT_HOST_TARGET=<name> in the environment asks for a lower one. A build for
 * one CPU (PINPOINT_HOST_ARCH) names that CPU. Results are the same on every one of them. */
PINPOINT_API const char* GetHostTarget(void);
/* Does nothing: lets a scripting host check that it can bind and call the library. */
PINPOINT_API void ctypes_test(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_DIAGNOSTICS_H */
