// qel_bare_window: the baseline of the start-up benchmark, a bare Qt window of the main window's
// size titled "Bare", shown at once; it stays until it is ended.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare"));
  window.resize(1200, 820);
  window.show();
  return app.exec();
}
