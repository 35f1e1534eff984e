#include <QApplication>

#include "app/shell/kesto_app.h"

int main(int argc, char** argv) {
    return kesto::runKestoApp(argc, argv);
}
