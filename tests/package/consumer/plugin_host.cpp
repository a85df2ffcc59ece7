// Loads a plugin the way a program that takes plugins does, and has it
// exchange one request with a worker. The host itself links no client.
//   kiln_plugin_host <plugin.so> <worker>
#include <dlfcn.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kiln_plugin_host <plugin.so> <worker>\n";
    return 2;
  }
  void* plugin = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::cerr << "cannot load the plugin: " << ::dlerror() << '\n';
    return 1;
  }
  using Render = int (*)(const char*);
  const auto render = reinterpret_cast<Render>(::dlsym(plugin, "kiln_plugin_render"));
  if (render == nullptr) {
    std::cerr << "the plugin has no kiln_plugin_render\n";
    return 1;
  }
  const int status = render(argv[2]);
  std::cout << "plugin: " << (status == 0 ? "a report with an item" : "failed") << '\n';
  // The pool has ended its threads: nothing of the plugin runs any more.
  ::dlclose(plugin);
  return status;
}
