#include "cmd/agent/bootstrap_retry.hpp"

#include <chrono>

#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timer.hpp"

namespace agent {

std::pair<base::Duration, base::Duration> effectiveBackoff(const bootstrapRetryConfig& retryCfg) {
  base::Duration wait = retryCfg.InitialBackoff > base::Duration::zero() ? retryCfg.InitialBackoff
                                                                         : kDefaultRetryInitialBackoff;
  base::Duration bound = retryCfg.MaxBackoff > base::Duration::zero() ? retryCfg.MaxBackoff : kDefaultRetryMaxBackoff;
  if (wait > bound) bound = wait;
  return {wait, bound};
}

base::Result<runner::SessionBootstrapResult> runSessionBootstrapWithRetry(const base::Context& ctx,
                                                                         const runner::Config& cfg,
                                                                         const sessionBootstrapRunner& run,
                                                                         const bootstrapRetryConfig& retryCfg) {
  auto [wait, bound] = effectiveBackoff(retryCfg);
  int64_t attempt = 0;
  while (true) {
    attempt++;
    base::Result<runner::SessionBootstrapResult> result = run(cfg);
    if (result.ok()) {
      if (attempt > 1) base::Logf("agent bootstrap retry recovered attempt=%lld", static_cast<long long>(attempt));
      return result;
    }
    base::Logf("agent bootstrap attempt failed attempt=%lld retry_in=%s err=%s", static_cast<long long>(attempt),
               base::FormatDuration(wait).c_str(), result.error().Message().c_str());
    if (retryCfg.MaxAttempts > 0 && attempt >= retryCfg.MaxAttempts) return result.error();

    base::Timer timer = base::Timer::After(wait);
    // The context first: when both have happened, the cancellation wins.
    if (base::WaitAny({ctx.Done(), timer.Fired()}) == 0) {
      timer.Stop();
      return ctx.Err();
    }
    if (wait < bound) wait = std::min(wait * 2, bound);
  }
}

runner::SessionBootstrapResult bootstrapAtStartup(base::TimePoint start, const runner::Config& cfg,
                                                  const bootstrapRetryConfig& retryCfg,
                                                  const sessionBootstrapRunner& run) {
  base::Result<runner::SessionBootstrapResult> result =
      runSessionBootstrapWithRetry(base::Context::Background(), cfg, run, retryCfg);
  auto elapsedMs = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count());
  };
  if (!result.ok()) {
    base::Logf("agent bootstrap flow failed duration_ms=%lld error_code=bootstrap_failed", elapsedMs());
    base::Fatal(result.error().Message());
  }
  const runner::SessionBootstrapResult& r = *result;
  base::Logf(
      "agent bootstrap flow completed duration_ms=%lld error_code=0 device_id=%s created_session_id=%s "
      "session_id=%s status=%s timeline_items=%lld",
      elapsedMs(), r.DeviceID.c_str(), r.CreatedSession.SessionID.c_str(), r.SessionDetail.SessionID.c_str(),
      r.SessionDetail.Status.c_str(), static_cast<long long>(r.TimelineItemCount));
  return std::move(result.value());
}

}  // namespace agent
