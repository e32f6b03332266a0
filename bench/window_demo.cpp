// window_demo: shows the main install window from the embedded skin (resource 102), as the
// installer's first window does, and prints when the X server mapped it and the peak memory.
//   window_demo          the skinned main window (class "kestrio_install")
//   window_demo --bare   one empty GTK window of the same size: the floor of the toolkit
// $BENCH_T0_NS is the wall clock (ns) taken just before the process was started; the lines are
// "mapped_ms <ms from T0 to the MapNotify>", "drawn_ms <ms to the first frame on the server>",
// "peak_rss_kb <VmHWM>".

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/resources/resources.h"
#include "platform/ui/ui.h"

namespace {

double MsSinceT0() {
  const char* t0 = std::getenv("BENCH_T0_NS");
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return t0 ? (now - std::strtoll(t0, nullptr, 10)) / 1e6 : -1;
}

long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

class MainWindow : public ui::WindowImplBase {
 public:
  std::string GetWindowClassName() const override { return "kestrio_install"; }
  std::string GetSkinFile() override { return "kestri_install_ui.xml"; }
};

bool g_mapped = false, g_drawn = false;

void Watch(GtkWidget* toplevel) {
  g_signal_connect(toplevel, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
    if (!g_mapped) std::printf("mapped_ms %.1f\n", MsSinceT0());
    g_mapped = true;
    return FALSE;
  }), nullptr);
  g_signal_connect_after(toplevel, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) -> gboolean {
    if (g_mapped && !g_drawn) {
      g_drawn = true;
      g_idle_add(+[](gpointer w) -> gboolean {
        gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(w)));
        std::printf("drawn_ms %.1f\n", MsSinceT0());
        return G_SOURCE_REMOVE;
      }, w);
    }
    return FALSE;
  }), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
  MainWindow window;
  if (bare) {
    g_setenv("GDK_GL", "disable", FALSE);  // as the kit starts GTK
    gtk_init(nullptr, nullptr);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 664, 480);
    Watch(w);
    gtk_widget_show(w);
  } else {
    auto zip = resources::Find(resources::SelfModule(), 102, "ZIPRES");
    if (!zip || !ui::SetResourceZip(*zip)) return 1;
    if (!window.Create(0, "ZanthemPindora", 664, 480)) return ui::kExitNoDisplay;
    window.SetIcon(101);
    window.CenterWindow();
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) Watch(GTK_WIDGET(l->data));
    g_list_free(tops);
    window.ShowWindow(true, true);
  }
  const bool ok = ui::RunUntil([] { return g_drawn; }, std::chrono::seconds(30));
  ui::RunPending();
  std::printf("peak_rss_kb %ld\n", PeakRssKb());
  std::fflush(stdout);
  return ok ? 0 : 1;
}
