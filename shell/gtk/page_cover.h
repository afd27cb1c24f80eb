#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace quillon {

// A still picture of the page, kept while the page itself is let go, and laid over the window
// while a new page loads so that the window shows its last look at once. While the picture
// covers the page, the clicks, scrolls and keys meant for it are held, and handed to the page
// in their order once the picture is lifted. UI thread only.
class PageCover {
 public:
  PageCover() = default;
  ~PageCover();
  PageCover(const PageCover&) = delete;
  PageCover& operator=(const PageCover&) = delete;

  // Keeps `snapshot` (compressed), replacing the picture kept before.
  void keep(cairo_surface_t* snapshot);
  void forget() { png_.clear(); }
  bool has_picture() const { return !png_.empty(); }
  std::size_t kept_bytes() const { return png_.size(); }

  // Lays the kept picture over `overlay`'s page; false (nothing shown) without a picture.
  // `drawn` runs once, soon after the picture was first drawn, unless it is lifted before.
  bool show_over(GtkOverlay* overlay, std::function<void()> drawn);
  bool shown() const { return area_ != nullptr; }
  // Takes the picture away; the input it held goes to `page` when given, else is dropped.
  void lift(GtkWidget* page);

 private:
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent* event, gpointer self);
  static void on_realize(GtkWidget* area, gpointer);
  void hold(const GdkEvent* event);

  std::string png_;
  double scale_x_ = 1;
  double scale_y_ = 1;
  cairo_surface_t* picture_ = nullptr;  // decoded while shown
  GtkWidget* area_ = nullptr;           // the picture's widget while shown
  GtkWidget* toplevel_ = nullptr;       // whose keys are held while shown
  gulong key_press_handler_ = 0;
  gulong key_release_handler_ = 0;
  std::vector<GdkEvent*> held_;
  std::function<void()> drawn_;
  guint drawn_source_ = 0;
};

}  // namespace quillon
