/*
 * Fills in the shell's configuration with the embedded page, the icons and one small window. The
 * window has a fixed size and no decorations, and is transparent around the page's card.
 */
#include "app/window.h"

#include <embedded/icon_128.h>
#include <embedded/icon_256.h>
#include <embedded/icon_32.h>
#include <embedded/page_bundle.h>

#include "calvane/identity.h"

namespace calvane::app {

krv::Result<shell::ShellConfig> application_config() {
  shell::ShellConfig config;
  config.app_id = std::string(identity::kAppId);
  config.product = std::string(identity::kProduct);
  config.assets = embedded::page_bundle();
  config.start_path = "/index.html";
#ifdef CALVANE_DEVTOOLS
  config.developer_tools = true;
#endif

  shell::WindowSpec& w = config.window;
  w.label = "main";
  w.title = std::string(identity::kProduct);
  w.width = 480;
  w.height = 232;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = true;
  w.closable = true;
  w.decorated = false;
  w.transparent = true;
  // The page's card: 0.75rem from the window's edges, corner radius 1.625rem.
  w.shape_inset = 12;
  // At 16 pixels to the rem, 0.75 * 16 = 12 and 1.625 * 16 = 26; both must follow the page's
  // style.
  w.shape_radius = 26;
  w.icons = {embedded::icon_32(), embedded::icon_128(), embedded::icon_256()};
  return config;
}

}  // namespace calvane::app
