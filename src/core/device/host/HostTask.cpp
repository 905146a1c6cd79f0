// Host tasks on the emulated device's streams: a kernel of one thread.

#include "core/device/DetectionForm.h"
#include "core/device/Launch.h"

#include <utility>

namespace pinpoint::device {

void LaunchHostTask(Stream stream, std::function<void()> task) {
  LaunchGrid(Dim3{}, Dim3{}, 0, stream, [task = std::move(task)](const GridPosition&) { task(); });
}

}  // namespace pinpoint::device
