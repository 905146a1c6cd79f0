/* Exercises libpinpoint through its C interface only. */
#include <pinpoint/pinpoint.h>

#include <stdio.h>

static void print_to_stderr(const char* text) { fprintf(stderr, "[callback] %s", text); }

int main(void) {
  ctypes_test();
  SetDebugPrintCallback(print_to_stderr);
  /* The casts give %d the int it needs, since sizeof yields size_t; the sizes print as 68 and 80. */
  DebugPrintf("pinpoint loaded: result records are %d and %d bytes\n", (int)sizeof(EstimationResult4),
              (int)sizeof(EstimationResult5));
  SetDebugPrintCallback(NULL);
  /* Matching is by substring, so "b" would find the same field as "bg". */
  printf("field of \"bg\" in \"x,y,I,bg\": %d\n", FindIndexInSplitString("x,y,I,bg", "bg", ','));
  printf("last error: \"%s\"\n", GetLastErrorMessage());
  return 0;
}
