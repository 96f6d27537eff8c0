#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Gridlark"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Gridlark"));
    window.setCentralWidget(new QLabel(QStringLiteral("Gridlark")));
    window.resize(1024, 720);
    window.show();
    return app.exec();
}
