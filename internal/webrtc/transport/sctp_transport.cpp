#include "internal/webrtc/transport/sctp_transport.hpp"

#include "internal/webrtc/transport/sctp_association.hpp"

namespace webrtc::transport {

SctpTransport::SctpTransport(PacketTransport& lower, SctpConfig config)
    : association_(std::make_shared<SctpAssociation>(lower, config)) {}

SctpTransport::SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config)
    : association_(std::make_shared<SctpAssociation>(*lower, config, lower)) {}

SctpTransport::~SctpTransport() { association_->Close(); }

void SctpTransport::SetDataChannelHandler(data_channel_handler handler) {
  association_->SetDataChannelHandler(std::move(handler));
}

void SctpTransport::SetStateHandler(state_handler handler) { association_->SetStateHandler(std::move(handler)); }

base::Error SctpTransport::Start() { return association_->Start(); }

base::Result<std::shared_ptr<DataChannel>> SctpTransport::CreateDataChannel(const std::string& label,
                                                                           DataChannelInit init,
                                                                           DataChannelHandlers handlers) {
  return association_->CreateDataChannel(label, std::move(init), std::move(handlers));
}

base::Error SctpTransport::BindDataChannel(const std::shared_ptr<DataChannel>& channel) {
  return association_->BindDataChannel(channel);
}

void SctpTransport::Close() { association_->Close(); }

TransportState SctpTransport::State() const { return association_->State(); }

base::Signal SctpTransport::Connected() const { return association_->Connected(); }

base::Signal SctpTransport::Done() const { return association_->Done(); }

base::Signal SctpTransport::Closed() const { return association_->Closed(); }

size_t SctpTransport::MaxMessageSize() const { return association_->MaxMessageSize(); }

}  // namespace webrtc::transport
