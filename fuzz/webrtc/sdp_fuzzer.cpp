// Session descriptions and description payloads from the remote peer. Beyond not
// crashing: an answer built from any offer the parser accepts must itself parse,
// answer the same sections in the same order and keep the data section's mid.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webrtc/sdp/payload.hpp"
#include "internal/webrtc/sdp/sdp.hpp"

using namespace webrtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)unmarshalSessionDescription(text, SdpType::kOffer);

  base::Result<SessionDescription> offer = ParseSessionDescription(text);
  if (!offer.ok()) return 0;
  if (offer->dataChannelIndex >= offer->media.size()) abort();

  AnswerParams p;
  p.offer = *offer;
  p.sessionId = "1";
  p.iceUfrag = "FuZz";
  p.icePwd = "abcdefghijklmnopqrstuv";
  p.fingerprint = Fingerprint{"sha-256", FormatFingerprintValue(std::string(32, '\x5a'))};
  p.setup = std::string(AnswerSetup(offer->DataChannel().setup));
  if (p.setup.empty()) p.setup = "active";
  p.candidates = offer->DataChannel().candidates;
  p.endOfCandidates = true;
  std::string answerText = BuildAnswer(p);
  base::Result<SessionDescription> answer = ParseSessionDescription(answerText);
  if (!answer.ok()) abort();
  if (answer->media.size() != offer->media.size()) abort();
  if (answer->dataChannelIndex != offer->dataChannelIndex) abort();
  if (answer->DataChannel().mid != offer->DataChannel().mid) abort();
  if (answer->DataChannel().candidates.size() != p.candidates.size()) abort();
  for (size_t i = 0; i < offer->media.size(); ++i) {
    if (answer->media[i].media != offer->media[i].media) abort();
  }
  return 0;
}
