// An association's data channels by stream id, the choice of a free id for a
// channel we open, and the outgoing streams waiting to be reset. Guarded by the
// association's lock; it holds no lock of its own and never calls into usrsctp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/webrtc/transport/data_channel.hpp"

namespace webrtc::transport {

// Streams each way. RFC 8831 section 6.2 suggests 65535, but usrsctp keeps
// per-stream state for all of them (megabytes per association); browsers open
// channels on the lowest free ids, and 1024 is what they announce too.
inline constexpr uint16_t kSctpMaxStreams = 1024;

class SctpChannelTable {
 public:
  // The channel on `sid`, or null.
  std::shared_ptr<DataChannel> Find(uint16_t sid) const;
  size_t Size() const { return channels_.size(); }
  void Add(const std::shared_ptr<DataChannel>& channel);
  void Erase(uint16_t sid) { channels_.erase(sid); }
  // Removes and returns every channel on a stream id of `first` or above
  // (all of them for 0).
  std::vector<std::shared_ptr<DataChannel>> TakeFrom(uint16_t first);
  // Every channel still referenced anywhere, in the table or not any more;
  // forgets them.
  std::vector<std::shared_ptr<DataChannel>> TakeEveryChannel();

  // RFC 8832 section 6: the DTLS client uses even stream ids, the server odd;
  // the lowest free one below `limit`.
  base::Result<uint16_t> PickStreamId(bool dtlsClient, uint32_t limit) const;

  // Outgoing streams to reset at the next chance, each once.
  void RequestReset(uint16_t sid);
  const std::vector<uint16_t>& PendingResets() const { return resetQueue_; }
  void ClearResets() { resetQueue_.clear(); }

 private:
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  // Every channel still referenced anywhere, closed or not: closing the
  // association raises their Closed() so that a consumer holding a message
  // lets go.
  std::vector<std::weak_ptr<DataChannel>> everyChannel_;
  std::vector<uint16_t> resetQueue_;
};

}  // namespace webrtc::transport
