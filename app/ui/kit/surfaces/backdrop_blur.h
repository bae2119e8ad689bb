#pragma once
// What lies behind a frosted surface, blurred. The surface's window is painted under the
// surface's rectangle as it stands behind it: each ancestor on its own, then the siblings below
// the next ancestor in their order, never the surface itself, its children or anything above it.
#include <QImage>

class QWidget;

namespace app::ui {

class BackdropBlur {
 public:
  // The backdrop of w's rectangle blurred with a Gaussian of sigma in both directions, as large
  // as w. A null image while another backdrop is being painted: a frosted surface seen through
  // another is drawn without its own blur.
  static QImage behind(QWidget* w, qreal sigma);
  // image blurred with a Gaussian of sigma (three box passes), the same size.
  static QImage blurred(const QImage& image, qreal sigma);
};

}  // namespace app::ui
