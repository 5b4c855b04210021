// Process entry: everything else is the application's start-up.

#include <string_view>
#include <vector>

#include "app/application.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  gw::app::Application::run(args);
}
