/*
 * Passes the arguments to runKestoApp, whose result becomes the exit code.
 */
#include <QApplication>

#include "app/boot/kesto_app.h"

int main(int argc, char** argv) {
    return kesto::runKestoApp(argc, argv);
}
