// The program's links, apart from the rest of the assembly so that a program without Bluetooth
// layers links without them.
#include "app/assembly.h"
#include "app/main_window.h"
#include "blackberry/usb_client.h"
#include "bluetooth/bluetooth_link.h"

namespace kavlen {

// env keeps lambdas that hold these raw pointers, so android, desktop_manager and bluetooth must
// outlive the RunProgram call that makes the link.
void UseLinks(ProgramEnvironment* env, const AndroidLinkSteps* android,
              DesktopManager* desktop_manager, BluetoothLinks* bluetooth) {
  bluetooth->widcomm_options.link_up = OpenStartPageOnce;
  bluetooth->socket_options.link_up = OpenStartPageOnce;
  LinkMakers makers;
  makers.android = [android]() -> std::unique_ptr<Link> {
    return std::make_unique<AndroidLink>(*android);
  };
  makers.blackberry_usb = [desktop_manager]() -> std::unique_ptr<Link> {
    UsbClientHooks hooks;
    // Loads HashString at each call: UseLinks runs before RunProgram has resolved it, so a value
    // copied here would still be null.
    hooks.hash_string = [] { return HashString.load(); };
    hooks.link_up = OpenStartPageOnce;
    return CreateUsbLink(*desktop_manager, std::move(hooks));
  };
  makers.bluetooth = [bluetooth]() -> std::unique_ptr<Link> {
    return CreateBluetoothLink(bluetooth->widcomm, bluetooth->widcomm_options,
                               bluetooth->sockets.get(), bluetooth->socket_options);
  };
  // Captures makers by value, since the local is gone by the time RunProgram calls create_link.
  env->create_link = [makers](int connection_type) { return LinkFor(connection_type, makers); };
}

}  // namespace kavlen
