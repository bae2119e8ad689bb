/*
 * Makes the blurred picture of what lies behind a widget. behind() collects the ancestors from the
 * window down, renders what is stacked below the widget into an image with a margin around it, has
 * blurred() soften that and cuts out the widget's own rectangle. blurred() runs three box blurs,
 * each along rows and then columns. The shared depth counter is raised while rendering, so a
 * nested behind() returns a null image and doesn't recurse.
 */
#include "app/ui/kit/surfaces/backdrop_blur.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace app::ui {

namespace {

int depth = 0;

// The widths of three boxes whose passes together blur like a Gaussian of sigma.
std::array<int, 3> boxesFor(qreal sigma) {
  // A box of width b has variance (b * b - 1) / 12; three equal boxes reach sigma squared at this
  // width. It is rarely an odd whole number, so m of the boxes take the odd width below and the
  // rest the next odd one. For sigma 2: ideal 4.12, lower 3, upper 5, m = round(1.5) = 2, giving
  // 3, 3, 5.
  const qreal ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = int(std::floor(ideal));
  // Widths stay odd so that each box has a centre pixel and the image doesn't shift.
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const qreal m = std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4.0 * lower - 4));
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) out[size_t(i)] = std::max(1, i < m ? lower : upper);
  return out;
}

// One box pass along rows (or columns) of premultiplied ARGB32, edges clamped.
void boxPass(QImage& image, int box, bool rows) {
  const int r = box / 2;
  if (r <= 0) return;
  const int w = image.width(), h = image.height();
  const int lines = rows ? h : w, length = rows ? w : h;
  const qsizetype stride = image.bytesPerLine() / 4;
  auto* bits = reinterpret_cast<quint32*>(image.bits());
  std::vector<quint32> line(static_cast<size_t>(length));
  for (int l = 0; l < lines; ++l) {
    const auto at = [&](int i) -> quint32& { return rows ? bits[l * stride + i] : bits[i * stride + l]; };
    // The pass writes back into the image, so it reads from a copy of the line; otherwise the
    // window would take in pixels already blurred.
    for (int i = 0; i < length; ++i) line[size_t(i)] = at(i);
    const auto px = [&](int i) { return line[size_t(std::clamp(i, 0, length - 1))]; };
    int sum[4] = {0, 0, 0, 0};
    for (int i = -r; i <= r; ++i) {
      const quint32 p = px(i);
      for (int c = 0; c < 4; ++c) sum[c] += int((p >> (8 * c)) & 0xFF);
    }
    const int n = 2 * r + 1;
    for (int i = 0; i < length; ++i) {
      quint32 out = 0;
      // Adding n / 2 rounds to nearest. An average of bytes stays within 255, so no channel spills
      // into the next.
      for (int c = 0; c < 4; ++c) out |= quint32((sum[c] + n / 2) / n) << (8 * c);
      at(i) = out;
      // Slides the window by one pixel, so the cost per pixel doesn't grow with the box. With r =
      // 1, going from pixel 0 to 1 drops px(-1), which is clamped to pixel 0, and adds px(2).
      const quint32 gone = px(i - r), come = px(i + r + 1);
      for (int c = 0; c < 4; ++c) sum[c] += int((come >> (8 * c)) & 0xFF) - int((gone >> (8 * c)) & 0xFF);
    }
  }
}

}  // namespace

QImage BackdropBlur::blurred(const QImage& image, qreal sigma) {
  if (image.isNull() || sigma <= 0) return image;
  // Blurred at a quarter of the size for a large sigma, then brought back smoothly: the same
  // softness for a sixteenth of the work.
  const int shrink = sigma >= 8 ? 4 : 1;
  QImage work = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal dpr = work.devicePixelRatio();
  work.setDevicePixelRatio(1);
  const QSize full = work.size();
  if (shrink > 1)
    work = work.scaled(std::max(1, full.width() / shrink), std::max(1, full.height() / shrink), Qt::IgnoreAspectRatio,
                       Qt::SmoothTransformation);
  // sigma is in logical pixels while the passes count image pixels: sigma 16 at a ratio of 2,
  // shrunk by 4, is blurred with 8.
  for (const int box : boxesFor(sigma * dpr / shrink)) {
    boxPass(work, box, true);
    boxPass(work, box, false);
  }
  if (shrink > 1) work = work.scaled(full, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  work.setDevicePixelRatio(dpr);
  return work;
}

QImage BackdropBlur::behind(QWidget* w, qreal sigma) {
  if (!w || depth > 0) return {};
  QWidget* root = w->window();
  QList<QWidget*> chain;
  for (QWidget* x = w; x; x = x->isWindow() ? nullptr : x->parentWidget()) chain.prepend(x);
  if (chain.first() != root) return {};
  // Beyond three sigma a Gaussian has almost no weight, so this margin lets the surroundings bleed
  // in at the widget's edges. Where the window cuts it short, boxPass repeats the edge pixels.
  const int margin = int(std::ceil(3 * sigma));
  const QRect area(w->mapTo(root, QPoint(0, 0)), w->size());
  const QRect grab = area.adjusted(-margin, -margin, margin, margin) & root->rect();
  if (grab.isEmpty()) return {};
  const qreal dpr = w->devicePixelRatioF();
  QImage image((QSizeF(grab.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  // The window's own background: it is filled, not painted, as the window may be painting now.
  image.fill(root->palette().color(root->backgroundRole()));
  ++depth;
  {
    QPainter p(&image);
    for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
      QWidget* a = chain[i];
      QWidget* next = chain[i + 1];
      const QPoint at = a->mapTo(root, QPoint(0, 0)) - grab.topLeft();
      const QRect inA = grab.translated(-a->mapTo(root, QPoint(0, 0))) & a->rect();
      if (i > 0) a->render(&p, at, QRegion(inA), QWidget::DrawWindowBackground);
      for (QObject* o : a->children()) {
        // Qt keeps child widgets in stacking order, so stopping at the next link of the chain
        // leaves out that widget and the siblings above it.
        if (o == next) break;
        auto* c = qobject_cast<QWidget*>(o);
        if (!c || c->isWindow() || !c->isVisible() || !c->geometry().intersects(inA)) continue;
        c->render(&p, at + c->pos(), QRegion(inA.translated(-c->pos()) & c->rect()),
                  QWidget::DrawWindowBackground | QWidget::DrawChildren);
      }
    }
  }
  --depth;
  const QImage soft = blurred(image, sigma);
  const QPoint off = area.topLeft() - grab.topLeft();
  // copy() counts device pixels, so offset and size are multiplied by the ratio. A widget at (100,
  // 50) with a margin of 30 inside the window has offset (30, 30), which at a ratio of 2 is (60,
  // 60) in the image.
  QImage out = soft.copy(QRectF(QPointF(off) * dpr, QSizeF(w->size()) * dpr).toRect());
  out.setDevicePixelRatio(dpr);
  return out;
}

}  // namespace app::ui
