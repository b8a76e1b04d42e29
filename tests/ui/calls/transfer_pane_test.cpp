// The transfer pane's rules without a SIP core: the two choices shown exactly while there is a number, what
// each transfer does with the field, and the field's filter through the widget.
#include "ui/calls/TransferPane.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;

TEST(TransferPaneTest, TransfersTakeTheNumberAndCloseThePane)
{
    QStringList done;
    TransferPaneLogic pane({[&](const QString &to) { done << QStringLiteral("blind ") + to; },
                            [&](const QString &to) { done << QStringLiteral("consult ") + to; },
                            [&] { done << QStringLiteral("close"); }});
    EXPECT_FALSE(pane.transferButtonsVisible());
    pane.appendKey(QStringLiteral("2"));
    EXPECT_TRUE(pane.transferButtonsVisible());
    pane.deleteLast();
    EXPECT_FALSE(pane.transferButtonsVisible());
    pane.pickNumber(QString()); // an entry without a number changes nothing
    EXPECT_EQ(pane.text(), QString());
    pane.pickNumber(QStringLiteral("2003"));
    pane.blindTransfer();
    pane.setText(QStringLiteral("2004"));
    pane.consultingTransfer();
    EXPECT_EQ(done,
              (QStringList{QStringLiteral("blind 2003"), QStringLiteral("close"), QStringLiteral("consult 2004"),
                           QStringLiteral("close")}));
    EXPECT_EQ(pane.text(), QString());
    EXPECT_FALSE(pane.transferButtonsVisible());

    // Without anyone to transfer, a transfer only empties the field.
    TransferPaneLogic alone;
    alone.setText(QStringLiteral("2003"));
    alone.blindTransfer();
    EXPECT_EQ(alone.text(), QString());
}

TEST(TransferPaneTest, WidgetShowsTheChoicesOnlyWithANumber)
{
    QVKTransferCallViewController pane;
    pane.show();
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    EXPECT_TRUE(pane.consultingTransferButton()->isHidden());
    pane.keyButton(u'5')->click();
    EXPECT_FALSE(pane.blindTransferButton()->isHidden());
    EXPECT_FALSE(pane.consultingTransferButton()->isHidden());
    pane.deleteButton()->click();
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    // A pasted text the field reduces to nothing keeps both hidden.
    QGuiApplication::clipboard()->setText(QStringLiteral("call me"));
    pane.numberField()->paste();
    EXPECT_EQ(pane.numberField()->text(), QString());
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    EXPECT_TRUE(pane.consultingTransferButton()->isHidden());
    QSignalSpy closes(&pane, &QVKTransferCallViewController::closeRequested);
    pane.closeButton()->click();
    EXPECT_EQ(closes.size(), 1);
}
