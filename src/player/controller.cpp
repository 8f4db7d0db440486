// The slot of the program's player controller.
#include "player/controller.hpp"

#include <mutex>

namespace zoq::player {
namespace {
std::mutex g_mutex;
// Call with g_mutex held. The pointer is allocated once and not deleted, so static destruction at
// exit does not release the controller while other threads may still use it.
std::shared_ptr<PlayerController>& slot() {
    static auto* controller = new std::shared_ptr<PlayerController>;
    return *controller;
}
}  // namespace

void install_player_controller(std::shared_ptr<PlayerController> controller) {
    std::lock_guard lock(g_mutex);
    slot() = std::move(controller);
}

std::shared_ptr<PlayerController> player_controller() {
    std::lock_guard lock(g_mutex);
    return slot();
}

}  // namespace zoq::player
