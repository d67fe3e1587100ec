// A loadable shared library that is not a plug-in: it defines none of the
// plug-in's symbols.
extern "C" __attribute__((visibility("default"))) int not_a_plugin_marker() { return 42; }
