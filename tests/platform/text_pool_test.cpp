// Texts made in a pool share pieces of memory: each must read, compare, change and outlive the
// pool as a string made on its own does.
#include "platform/text_pool.h"

#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

namespace gridlark {
namespace text_pool_test {

// Texts of every shape: ASCII, empty, accented, other scripts, emoji, a NUL, and past the length
// a piece shares.
QStringList shapes() {
    return {QStringLiteral("C0001234"),
            QString(),
            QStringLiteral(""),
            QString::fromUtf8("Hélène"),
            QString::fromUtf8("ΣΟΦΊΑ 😀"),
            QString(QChar(0)) + QStringLiteral("x"),
            QString(300, QLatin1Char('n')),
            QStringLiteral("1234.50")};
}

TEST(TextPool, TextsReadAsTheirOwnStringsAndOutliveThePool) {
    QStringList made, expected;
    {
        TextPool pool;
        // Enough texts to fill several pieces.
        for (int i = 0; i < 20000; ++i) {
            for (const QString& shape : shapes()) {
                const QString text = shape + QString::number(i % 7 == 0 ? i : 0);
                const QString fromText = pool.text(text);
                const QString fromUtf8 = pool.fromUtf8(QUtf8StringView(text.toUtf8()));
                EXPECT_EQ(fromText, text);
                EXPECT_EQ(fromUtf8, QString::fromUtf8(text.toUtf8()));
                made << fromText << fromUtf8;
                expected << text << QString::fromUtf8(text.toUtf8());
            }
        }
        // Null and empty stay apart as the usual strings keep them.
        EXPECT_TRUE(pool.text(QStringView()).isNull());
        EXPECT_EQ(pool.fromUtf8(QUtf8StringView("")).isNull(), QString::fromUtf8("").isNull());
    }
    ASSERT_EQ(made, expected);
    for (qsizetype i = 0; i < made.size(); i += 97) {
        // Each reads as a terminated string, and hashes and compares as its text.
        EXPECT_EQ(QString::fromUtf16(made[i].utf16(), made[i].size()), expected[i]);
        EXPECT_EQ(made[i].utf16()[made[i].size()], 0);
        EXPECT_EQ(qHash(made[i]), qHash(expected[i]));
    }
}

TEST(TextPool, ChangingATextLeavesTheOthersOfItsPiece) {
    QStringList made;
    {
        TextPool pool;
        for (int i = 0; i < 100; ++i) made << pool.fromUtf8(QUtf8StringView(QByteArray::number(i)));
    }
    // Changed in every way a string is: appended to (the text after it in the piece is another's),
    // written in place, shortened, and copied then changed.
    QString copy = made[10];
    made[10].append(QStringLiteral("-appended, longer than what follows it in its piece"));
    made[20][0] = QLatin1Char('x');
    made[30].chop(1);
    made[40].prepend(QStringLiteral("before "));
    copy += QLatin1Char('!');
    for (int i = 0; i < 100; ++i) {
        QString expected = QString::number(i);
        if (i == 10) expected += QStringLiteral("-appended, longer than what follows it in its piece");
        if (i == 20) expected[0] = QLatin1Char('x');
        if (i == 30) expected.chop(1);
        if (i == 40) expected.prepend(QStringLiteral("before "));
        EXPECT_EQ(made[i], expected) << i;
    }
    EXPECT_EQ(copy, QStringLiteral("10!"));
    // The last text left of a piece may be changed as its own.
    QString last = made[99];
    made.clear();
    last.append(QString(5000, QLatin1Char('z')));
    EXPECT_EQ(last, QStringLiteral("99") + QString(5000, QLatin1Char('z')));
}

TEST(TextPool, TextsGoToOtherThreadsAndAreLetGoThere) {
    QStringList made;
    {
        TextPool pool;
        for (int i = 0; i < 50000; ++i) made << pool.text(QString::number(i));
    }
    // Copies made and let go on several threads at once.
    QList<QFuture<void>> readers;
    for (int t = 0; t < 4; ++t) {
        readers << QtConcurrent::run([made] {
            for (int round = 0; round < 3; ++round) {
                QStringList copies = made;
                for (qsizetype i = 0; i < copies.size(); ++i) ASSERT_EQ(copies[i], QString::number(i));
            }
        });
    }
    for (QFuture<void>& reader : readers) reader.waitForFinished();
    for (qsizetype i = 0; i < made.size(); ++i) ASSERT_EQ(made[i], QString::number(i));
}

}  // namespace text_pool_test
}  // namespace gridlark
