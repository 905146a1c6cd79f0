/* pinpoint - the calling thread's last error (see pinpoint.h). */
#ifndef PINPOINT_ERRORS_H
#define PINPOINT_ERRORS_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Errors
 * --------------------------------------------------------------------------------------------- */

/* Message of the calling thread's last failed call, "" when there is none. Valid until the next
 * failing call or ClearLastError on this thread. */
PINPOINT_API const char* GetLastErrorMessage(void);
PINPOINT_API void ClearLastError(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_ERRORS_H */
