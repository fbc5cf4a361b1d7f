#include "client/server_status.h"

#include <chrono>

#include "client/channel_list.h"
#include "client/deadline_socket.h"
#include "core/settings.h"

namespace talmor {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kExchangeLimit = std::chrono::seconds(5);

}  // namespace

Result<std::string> serverStatus() {
  Result<DeadlineSocket> connection =
      DeadlineSocket::connect(settings().serverIP, kGameServerPort, kConnectLimit);
  // The system's reason stays out of the sentence the user reads.
  if (!connection.ok()) return Error("Нет соединения с TALMOR");
  DeadlineSocket& socket = connection.value();
  socket.setDeadline(DeadlineSocket::Clock::now() + kExchangeLimit);
  return channelList(socket);
}

}  // namespace talmor
