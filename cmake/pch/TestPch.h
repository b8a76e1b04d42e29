// The program's precompiled outside headers plus the test frameworks', shared by the test kit, every test
// program and the fuzz replay programs.
#pragma once

#include "ProductPch.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The test kit's printers, which every test file must see (all outside declarations: Qt, GoogleTest).
#include "../../tests/support/QtPrinters.h"
