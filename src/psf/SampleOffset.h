#pragma once
// Sample-offset policies of the PSF templates. The only one in use adds nothing to the expected
// values and carries no data.

namespace pinpoint {

template <typename T>
struct SampleOffset_None {};

}  // namespace pinpoint
