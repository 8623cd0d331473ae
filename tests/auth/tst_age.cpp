/*
 * Checks when auth::needsParentalConsent asks for consent, using one table of birth dates and a
 * fixed current time. Malformed and impossible dates expect false, just as an adult's date does,
 * so true is left to readable dates inside the age limit.
 */
#include "auth/age.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

QString daysAgo(const QDateTime& now, int days) {
    return now.date().addDays(-days).toString(u"yyyy-MM-dd"_s);
}

}  // namespace

class TestAge final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fixed "now" (noon UTC) keeps the boundaries exact.
    void parentalRule_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shown");
        const QDateTime now(QDate(2025, 6, 15), QTime(12, 0), Qt::UTC);
        QTest::newRow("9 bytes") << u"2015-06-1"_s << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("month 13") << u"2015-13-01"_s << false;
        QTest::newRow("30 February") << u"2016-02-30"_s << false;
        QTest::newRow("29 February of a common year") << u"2015-02-29"_s << false;
        QTest::newRow("29 February of a leap year") << u"2016-02-29"_s << true;
        QTest::newRow("trailing text") << u"2015-06-15x"_s << false;
        QTest::newRow("trailing space") << u"2015-06-15 "_s << false;
        QTest::newRow("leading space") << u" 2015-06-15"_s << false;
        QTest::newRow("slashes") << u"2015/06/15"_s << false;
        QTest::newRow("signed month") << u"2015-+6-15"_s << false;
        // The limit counts days, not birthdays: 15 * 365 is 5475 days, which leads back from
        // 2025-06-15 to 2010-06-19, and that date already expects false. One day less gives
        // 2010-06-20 and true.
        QTest::newRow("15 x 365 days less one") << daysAgo(now, 15 * 365 - 1) << true;
        QTest::newRow("15 x 365 days") << daysAgo(now, 15 * 365) << false;
        QTest::newRow("4 days before the 15th birthday") << u"2010-06-19"_s << false;
        QTest::newRow("today") << u"2025-06-15"_s << true;
        // Dates after now count as below the limit and expect true, however far ahead they lie.
        QTest::newRow("future") << u"2030-01-01"_s << true;
        QTest::newRow("far future") << u"9999-12-31"_s << true;
        QTest::newRow("adult") << u"1990-01-01"_s << false;
    }
    void parentalRule() {
        QFETCH(QString, text);
        QFETCH(bool, shown);
        // Must equal the now of the data function, since the daysAgo() rows were computed from
        // that one.
        const QDateTime now(QDate(2025, 6, 15), QTime(12, 0), Qt::UTC);
        QCOMPARE(auth::needsParentalConsent(text, now), shown);
    }
};

QTEST_GUILESS_MAIN(TestAge)
#include "tst_age.moc"
