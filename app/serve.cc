#include "serve.h"

#include <memory>
#include <ostream>
#include <utility>

#include "runtime.h"
#include "shell/dispatcher.h"
#include "shell/web/web_host.h"
#include "shell_config.h"
#include "trellis/trellis.h"

namespace quillon {

int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  WebHostOptions web;
  web.port = options.port;
  web.app_data_dir = options.data_dir ? options.data_dir : xdg_app_data_dir();
  web.arguments = options.arguments;
  if (options.page_dir) web.page = PageFiles::from_folder(*options.page_dir);
  web.on_listening = [&out, &err](const std::string& url) {
    out << url << std::endl;
    err << "Quillon is serving its dashboard at the address above (127.0.0.1 only). "
           "Stop it with Ctrl+C."
        << std::endl;
  };

  WebHost host(std::move(web));
  Dispatcher dispatcher(host);
  std::unique_ptr<TrellisState> trellis;
  const Result<int> ran = host.run(dispatcher, [&]() -> Status {
    auto state = TrellisState::set_up(host, app_shell_config());
    if (!state) return state.error();
    trellis = std::move(state).value();
    trellis->register_commands(dispatcher);
    return {};
  });
  if (!ran) {
    err << "error while running quillon: " << ran.message() << std::endl;
    return 1;
  }
  return *ran;
}

}  // namespace quillon
