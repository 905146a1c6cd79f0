// Host tasks on GPU streams: cudaLaunchHostFunc. The runtime gives a host function no way to fail
// its stream, so a task that throws is reported through DebugPrintf.

#include "core/device/DetectionForm.h"
#include "core/device/Launch.h"

#include <pinpoint/pinpoint.h>

#include <cuda_runtime.h>

#include <exception>
#include <memory>
#include <utility>

namespace pinpoint::device {
namespace {

struct NoWork {
  __device__ void operator()(const GridPosition&) const {}
};

void CUDART_CB RunTask(void* data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (const std::exception& e) {
    DebugPrintf("host task on a stream failed: %s\n", e.what());
  } catch (...) {
    DebugPrintf("host task on a stream failed\n");
  }
}

}  // namespace

void LaunchHostTask(Stream stream, std::function<void()> task) {
  if (detail::NextLaunchFails()) {
    // The failed launch goes out as a kernel with an empty block, which sets the last error.
    LaunchGrid(Dim3{0, 0, 0}, Dim3{0, 0, 0}, 0, stream, NoWork{});
    return;
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  if (cudaLaunchHostFunc(reinterpret_cast<cudaStream_t>(stream), RunTask, owned.get()) ==
      cudaSuccess)
    owned.release();
}

}  // namespace pinpoint::device
