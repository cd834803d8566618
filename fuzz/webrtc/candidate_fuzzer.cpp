// Candidate attributes and RTCIceCandidateInit payloads from the remote peer.
// A candidate that parses must format to text that parses to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webrtc/sdp/candidate.hpp"
#include "internal/webrtc/sdp/payload.hpp"

using namespace webrtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  base::Result<IceCandidateInit> init = UnmarshalIceCandidate(text);
  if (init.ok()) {
    base::Result<std::string> again = MarshalIceCandidate(*init);
    if (!again.ok()) abort();  // whatever was read as UTF-8 JSON can be written back
    (void)ParseCandidate(init->candidate);
  }

  base::Result<Candidate> c = ParseCandidate(text);
  if (!c.ok()) return 0;
  std::string formatted = FormatCandidate(*c);
  base::Result<Candidate> back = ParseCandidate(formatted);
  if (!back.ok()) abort();
  if (FormatCandidate(*back) != formatted) abort();
  return 0;
}
