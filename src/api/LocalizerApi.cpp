// Exported movie localizer: settings defaults, creation, frames in, rows out, the summary; each
// body guarded. The handle is the library's Localizer.

#include "api/Guard.h"
#include "localization/LocalizationRows.h"
#include "localization/Localizer.h"

#include <pinpoint/pinpoint.h>

#include <stdexcept>
#include <string>

namespace {

using pinpoint::api::Guarded;

// Drives a movie localizer from C: default settings, creation, frames in, rows out, summary and
// texts, destruction. Checked turns a pointer into a reference or throws with the argument's name,
// and the Guarded around each body makes that a recorded error and a neutral return value. The
// handle comes from new and belongs to the caller until Localizer_Destroy. The two exports that
// return text share one string per thread through Kept.
template <typename T>
T& Checked(T* pointer, const char* name) {
  if (!pointer) throw std::invalid_argument(std::string(name) + " is null");
  return *pointer;
}

// Text handed out until the next call on the thread.
const char* Kept(std::string text) {
  // A note fetched after a queue error overwrites the error's text, since both use this string.
  // Copy the first before asking for the second on the same thread.
  thread_local std::string kept;
  kept = std::move(text);
  return kept.c_str();
}

}  // namespace

extern "C" {

void Localizer_DefaultSettings(LocalizerSettings* settings, int width, int height) {
  Guarded("Localizer_DefaultSettings", [&] {
    LocalizerSettings& s = Checked(settings, "settings");
    // Resets the whole struct first, so settings reused from an earlier run carry nothing over
    // into the fields not assigned below.
    s = LocalizerSettings{};
    s.width = width, s.height = height;
    s.model = LocalizerModel_Gauss2D;
    s.device = LocalizerDevice_Cpu;
    s.numStreams = 3;
    s.gain = 1;
  });
}

int Localizer_KeepsRow(const LocalizationRow* row, int width, int height) {
  return Guarded("Localizer_KeepsRow", 0, [&] { return int(pinpoint::KeepsRow(Checked(row, "row"), width, height)); });
}

Localizer* Localizer_Create(const LocalizerSettings* settings) {
  // If the constructor throws, the language frees the memory of the unfinished object, and the
  // caller gets null with nothing to destroy.
  return Guarded("Localizer_Create", static_cast<Localizer*>(nullptr),
                 [&] { return new pinpoint::Localizer(Checked(settings, "settings")); });
}

void Localizer_Destroy(Localizer* localizer) {
  Guarded("Localizer_Destroy", [&] { delete localizer; });
}

int Localizer_PushFrames(Localizer* localizer, const void* pixels, int pixelType, int numFrames, int wait) {
  return Guarded("Localizer_PushFrames", -1, [&] {
    return Checked(localizer, "localizer").Push(pixels, pixelType, numFrames, wait != 0);
  });
}

int Localizer_Flush(Localizer* localizer) {
  return Guarded("Localizer_Flush", 0, [&] {
    Checked(localizer, "localizer").Flush();
    // Reached only if Flush did not throw, so 1 means success and 0 failure.
    return 1;
  });
}

int Localizer_TakeRows(Localizer* localizer, LocalizationRow* rows, int maxRows) {
  return Guarded("Localizer_TakeRows", -1, [&] { return Checked(localizer, "localizer").TakeRows(rows, maxRows); });
}

int Localizer_GetSummary(Localizer* localizer, LocalizerSummary* summary) {
  return Guarded("Localizer_GetSummary", 0, [&] {
    // The right side of an assignment is evaluated first since C++17. With both pointers null the
    // error therefore names the localizer, and a null summary is noticed only after Summary() has
    // run.
    Checked(summary, "summary") = Checked(localizer, "localizer").Summary();
    return 1;
  });
}

int Localizer_SetCameraMaps(Localizer* localizer, const float* offset, const float* gain, const float* variance) {
  return Guarded("Localizer_SetCameraMaps", 0, [&] {
    Checked(localizer, "localizer").SetCameraMaps(offset, gain, variance);
    return 1;
  });
}

const char* Localizer_GetQueueError(Localizer* localizer) {
  return Guarded("Localizer_GetQueueError", "", [&] { return Kept(Checked(localizer, "localizer").QueueError()); });
}

const char* Localizer_GetNote(Localizer* localizer) {
  return Guarded("Localizer_GetNote", "", [&] { return Kept(Checked(localizer, "localizer").Note()); });
}

}  // extern "C"
