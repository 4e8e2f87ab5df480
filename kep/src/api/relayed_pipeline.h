#pragma once
// The hub's request pipeline as the relay replays into it: a relayed request becomes a request of the pipeline
// (under the hub's body caps, marked remote, never a caller of its own), and its answer is read whole, files and
// streams included, within the relay's time limit and size cap.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "http/http_types.h"
#include "remote/remote_service.h"

namespace kep {

std::shared_ptr<RelayedHandler> relayedPipeline(boost::asio::io_context& io, Handler pipeline,
                                                const RemoteServiceOptions& options);

}  // namespace kep
