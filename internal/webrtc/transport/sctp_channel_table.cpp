#include "internal/webrtc/transport/sctp_channel_table.hpp"

#include <algorithm>

namespace webrtc::transport {

std::shared_ptr<DataChannel> SctpChannelTable::Find(uint16_t sid) const {
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

void SctpChannelTable::Add(const std::shared_ptr<DataChannel>& channel) {
  channels_[static_cast<uint16_t>(channel->StreamId())] = channel;
  std::erase_if(everyChannel_, [](const std::weak_ptr<DataChannel>& w) { return w.expired(); });
  everyChannel_.push_back(channel);
}

std::vector<std::shared_ptr<DataChannel>> SctpChannelTable::TakeFrom(uint16_t first) {
  std::vector<std::shared_ptr<DataChannel>> taken;
  for (auto it = channels_.lower_bound(first); it != channels_.end();) {
    taken.push_back(std::move(it->second));
    it = channels_.erase(it);
  }
  return taken;
}

std::vector<std::shared_ptr<DataChannel>> SctpChannelTable::TakeEveryChannel() {
  std::vector<std::shared_ptr<DataChannel>> every;
  for (auto& weak : everyChannel_) {
    if (auto channel = weak.lock()) every.push_back(std::move(channel));
  }
  everyChannel_.clear();
  return every;
}

base::Result<uint16_t> SctpChannelTable::PickStreamId(bool dtlsClient, uint32_t limit) const {
  for (uint32_t sid = dtlsClient ? 0 : 1; sid < limit; sid += 2) {
    if (channels_.count(static_cast<uint16_t>(sid)) == 0) return static_cast<uint16_t>(sid);
  }
  return base::NewError("sctp: no free stream id for a data channel");
}

void SctpChannelTable::RequestReset(uint16_t sid) {
  if (std::find(resetQueue_.begin(), resetQueue_.end(), sid) == resetQueue_.end()) resetQueue_.push_back(sid);
}

}  // namespace webrtc::transport
