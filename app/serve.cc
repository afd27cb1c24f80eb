#include "serve.h"

#include <memory>
#include <ostream>
#include <utility>

#include "runtime.h"
#include "shell/web/web_host.h"
#include "startup.h"

namespace quillon {

int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  WebHostOptions web;
  web.port = options.port;
  web.app_data_dir = options.data_dir ? options.data_dir : user_app_data_dir();
  web.arguments = options.arguments;
  if (options.page_dir) web.page = PageFiles::from_folder(*options.page_dir);
  web.on_listening = [&out, &err](const std::string& url) {
    out << url << std::endl;
    err << "Quillon is serving its dashboard at the address above (127.0.0.1 only). "
           "Stop it with Ctrl+C."
        << std::endl;
  };

  WebHost host(std::move(web));
  return run_app(host, real_app_services(), err);
}

}  // namespace quillon
