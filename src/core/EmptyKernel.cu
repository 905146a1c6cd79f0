#include "core/Dispatch.h"

namespace pinpoint {

struct DoNothing {
  PINPOINT_HD void operator()(int) const {}
};

void EmptyKernel(device::Stream stream) {
  CUDA_LambdaKernel(1, DoNothing{}, 0, stream);
  device::GetLastError();  // launch errors of the empty kernel are not looked at
}

}  // namespace pinpoint
