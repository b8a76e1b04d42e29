// The floor the start-up benchmark measures Tarnel against: a bare Qt Widgets program, a main window holding
// one label, built by the benchmark with the same Qt and shown the same way (800 × 600).
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("A bare Qt Widgets window")));
    window.resize(800, 600);
    window.show();
    return app.exec();
}
