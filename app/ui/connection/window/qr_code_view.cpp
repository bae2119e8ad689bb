#include "app/ui/connection/window/qr_code_view.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

namespace app {

QVector<bool> QrCodeView::encode(const QString& text, int* width) {
  *width = 0;
  const QByteArray utf8 = text.toUtf8();
  if (utf8.isEmpty()) return {};
  QRcode* code = QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                                   QR_ECLEVEL_M);
  if (!code) return {};
  QVector<bool> out(code->width * code->width);
  for (int i = 0; i < out.size(); ++i) out[i] = (code->data[i] & 1) != 0;
  *width = code->width;
  QRcode_free(code);
  return out;
}

QrCodeView::QrCodeView(const QString& text, int side, QWidget* parent) : QWidget(parent), text_(text) {
  bits_ = encode(text_, &width_);
  setFixedSize(side, side);
  setAccessibleName(QStringLiteral("QR"));
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
  if (width_ <= 0) return;
  p.setRenderHint(QPainter::Antialiasing, false);
  const double inner = std::min(width(), height()) - 2.0 * kMargin;
  const double cell = inner / width_;
  QPainterPath path;
  for (int y = 0; y < width_; ++y)
    for (int x = 0; x < width_; ++x)
      if (dark(x, y)) path.addRect(QRectF(kMargin + x * cell, kMargin + y * cell, cell, cell));
  path.setFillRule(Qt::WindingFill);
  p.fillPath(path, Qt::black);
}

}  // namespace app
