/*
 * Shows modal Qt dialogs and turns the button pressed into a plain answer. Each question is a
 * lambda passed to OnUserThread, which runs it on the main thread and hands its result back to the
 * calling thread. An empty outer optional means that nobody was asked, which callers must keep
 * apart from a refusal or a cancel.
 */
#include "ZADialogs.h"

#include "MainThreadCall.h"
#include "ZANameCodec.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace orvane {

namespace {

// Runs Ask on the main thread and returns what it gave; nothing when no one can be asked
// there (no application, or it went while the question waited).
template <typename T, typename F>
std::optional<T> OnUserThread(F Ask)
{
    // Checked here to spare a pointless hop to the main thread, and again inside the call because
    // the application may have ended in between.
    if (!CanAskUser())
        return std::nullopt;
    std::optional<T> answer;
    // The lambda writes to a local by reference, so this relies on RunInMainThread not returning
    // while the lambda can still run.
    RunInMainThread([&] {
        if (CanAskUser() && OnMainThread())
            answer = Ask();
    });
    return answer;
}

}  // namespace

bool CanAskUser()
{
    // The cast gives null both without an application object and for a QCoreApplication or
    // QGuiApplication, which cannot show widgets.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    // Platforms without a screen anyone looks at: a dialog there would wait for ever.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

std::optional<TZAOverwriteAnswer> AskOverwrite(const std::string& Text)
{
    return OnUserThread<TZAOverwriteAnswer>([&] {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), QString::fromStdString(Text));
        QAbstractButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
        QAbstractButton* no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
        QAbstractButton* noToAll = box.addButton(QStringLiteral("No to all"), QMessageBox::NoRole);
        QAbstractButton* yesToAll = box.addButton(QStringLiteral("Yes to all"), QMessageBox::YesRole);
        box.setEscapeButton(no);  // closing the question is a No, never a No to all
        box.exec();
        // Buttons added with a text and a role have no standard code to compare with exec's
        // result, so the button itself is identified. Closed covers the case where it is none of
        // the four.
        const QAbstractButton* clicked = box.clickedButton();
        return clicked == yes        ? TZAOverwriteAnswer::Yes
               : clicked == no       ? TZAOverwriteAnswer::No
               : clicked == noToAll  ? TZAOverwriteAnswer::NoToAll
               : clicked == yesToAll ? TZAOverwriteAnswer::YesToAll
                                     : TZAOverwriteAnswer::Closed;
    });
}

std::optional<std::optional<std::string>> AskPassword(const std::string& FileName, const std::string& Password)
{
    return OnUserThread<std::optional<std::string>>([&]() -> std::optional<std::string> {
        const TZANameCodec codec;
        QDialog dlg;
        dlg.setWindowTitle(QStringLiteral("Password for \"%1\"").arg(QString::fromStdString(FileName)));
        // Laid out in dialog units: a quarter of the font's average letter wide, an eighth
        // of its height high.
        const QFontMetrics fm(dlg.font());
        // The string has 52 letters, hence the divisor. With an average width of 7 pixels and a
        // height of 16, the dialog's 180 by 63 units become 315 by 126 pixels.
        const double avg = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
        const double high = fm.height();
        auto x = [&](int units) { return int(std::lround(units * avg / 4)); };
        auto y = [&](int units) { return int(std::lround(units * high / 8)); };
        dlg.setFixedSize(x(180), y(63));
        // The widgets are children of dlg, which deletes them when it goes out of scope.
        auto* label = new QLabel(QStringLiteral("Enter password: "), &dlg);
        label->move(x(8), y(8));
        label->adjustSize();
        auto* edit = new QLineEdit(&dlg);
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(255);
        // The password comes as stored bytes and is decoded for display; the end of this function
        // does the reverse. It is selected so that typing replaces it.
        edit->setText(QString::fromStdString(codec.DecodeEntryName(Password)));
        edit->selectAll();
        edit->setGeometry(x(8), y(19), x(164), edit->sizeHint().height());
        auto* ok = new QPushButton(QStringLiteral("OK"), &dlg);
        ok->setGeometry(x(38), y(41), x(50), y(14));
        ok->setDefault(true);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dlg);
        cancel->setGeometry(x(92), y(41), x(50), y(14));
        QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
        QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            dlg.move(screen->geometry().center() - dlg.rect().center());
        edit->setFocus();
        // This fills only the inner optional: OnUserThread still returns an outer one with a
        // value, which is how a cancel differs from not being asked.
        if (dlg.exec() != QDialog::Accepted)
            return std::nullopt;
        const std::string typed = edit->text().toStdString();
        std::string ansi;
        // A true result hands back the UTF-8 text as typed, a false one the converted bytes in
        // ansi.
        return codec.EncodeEntryName(typed, ansi) ? typed : ansi;
    });
}

std::optional<bool> AskOkCancel(const std::string& Text)
{
    return OnUserThread<bool>([&] {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), QString::fromStdString(Text),
                        QMessageBox::Ok | QMessageBox::Cancel);
        // Closing the box counts as Cancel and gives false.
        return box.exec() == QMessageBox::Ok;
    });
}

std::optional<TZAAction> AskFailure(int NativeError, const std::string& Message)
{
    // Answered before OnUserThread, so this case gives an abort even where no one can be asked.
    if (NativeError == 45)
        return fxaAbort;  // a volume request the user cancelled already
    return OnUserThread<TZAAction>([&] {
        // A name that is too long would fail again in the same way, so this case gets neither
        // Retry nor the hint about a full disk.
        const bool tooLong = NativeError == 61;
        const QString text = tooLong ? QString::fromStdString(Message)
                                     : QString::fromStdString(Message) + QStringLiteral(". File processing error, possibly disk is full");
        QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text,
                        tooLong ? QMessageBox::Abort | QMessageBox::Ignore
                                : QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        const int button = box.exec();
        // Whatever is neither Retry nor Ignore ends as an abort, closing the box included.
        return button == QMessageBox::Retry ? fxaRetry : button == QMessageBox::Ignore ? fxaIgnore : fxaAbort;
    });
}

}  // namespace orvane
