// The Windows backend: the shell inside a pseudo console, fed and read through
// two anonymous pipes. Compiled only on Windows.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"

namespace pty {

#ifdef _WIN32
base::Result<std::shared_ptr<Session>> startWindowsSession(const Config& cfg);

// The steps that put a shell in the job that ends it and its children.
enum class JobStep { kCreate, kAssign };
// Tests only: when set, called before each step; false fails that step as the
// system would (access denied). Null restores the real steps.
using job_fault_func = std::function<bool(JobStep step)>;
void SetJobFaultForTest(job_fault_func fault);
#endif

}  // namespace pty
