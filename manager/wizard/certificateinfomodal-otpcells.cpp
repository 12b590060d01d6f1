// The six one-character cells of a one-time code: typing moves on, the keys move between cells.

#include "certificateinfomodal.h"

#include <QKeyEvent>
#include <QLineEdit>

#include "wizard-form.h"

namespace {

// Selecting the content makes the next typed digit replace the old one, so a cell can be corrected
// without deleting first.
void focusSelected(QLineEdit *cell)
{
    cell->setFocus();
    cell->selectAll();
}

} // namespace

// Called on each text change of a cell. One ASCII digit moves the focus on, and other text is
// wiped. The wipe raises textChanged again with empty text, which matches neither branch, so the
// recursion ends there. For example, 7 in cell 3 masks cell 2 and selects cell 4, while a letter
// leaves cell 3 empty and focused.
void CertificateInfoModal::checkOTPText(const QString &text, QLineEdit *previous, QLineEdit *current, QLineEdit *next)
{
    if (text.size() == 1 && text.at(0) >= QLatin1Char('0') && text.at(0) <= QLatin1Char('9')) {
        // Only the cell before is masked, so the digit just typed stays readable for checking.
        if (previous)
            previous->setEchoMode(QLineEdit::Password);
        if (next)
            focusSelected(next);
    } else if (!text.isEmpty()) {
        current->clear();
    }
}

// The order is part of the contract: joinedCode builds the code from it, and eventFilter finds a
// cell's neighbours by index.
QList<QLineEdit *> CertificateInfoModal::resetOtpCells() const
{
    return {ui->itxt_resetotp_cell_1, ui->itxt_resetotp_cell_2, ui->itxt_resetotp_cell_3,
            ui->itxt_resetotp_cell_4, ui->itxt_resetotp_cell_5, ui->itxt_resetotp_cell_6};
}

// An empty cell adds nothing, so a gap shows up as a code shorter than six characters, which
// isSixDigitCode refuses.
QString CertificateInfoModal::joinedCode(const QList<QLineEdit *> &cells)
{
    QString code;
    for (const QLineEdit *cell : cells)
        code += cell->text();
    return code;
}

// Compares with '0' to '9' rather than using QChar::isDigit, which would also accept digits of
// other scripts.
bool CertificateInfoModal::isSixDigitCode(const QString &code)
{
    if (code.size() != 6)
        return false;
    for (const QChar c : code)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Moves between cells before the watched cell handles the key. The key then goes on to the base
// class, so Backspace can still delete in the cell it was pressed in.
bool CertificateInfoModal::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *cell = qobject_cast<QLineEdit *>(watched);
    QList<QLineEdit *> cells = resetOtpCells();
    if (!cells.contains(cell))
        cells = activationOtpCells();
    // Zero-based position within whichever code the cell belongs to, or -1 for an object in
    // neither list.
    const int k = cells.indexOf(cell);
    if (k < 0)
        return QDialog::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    // The first cell has no left neighbour. Left in cell 4 (k = 3) selects cell 3 and unmasks it,
    // so the digit about to be changed can be read.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete || key == Qt::Key_Left) && k > 0) {
        focusSelected(cells[k - 1]);
        cells[k - 1]->setEchoMode(QLineEdit::Normal);
    } else if (key == Qt::Key_Right && k < cells.size() - 1) {
        // Right in cell 3 (k = 2) selects cell 4, leaves cell 3 readable and masks cell 2, the
        // same picture as after typing.
        focusSelected(cells[k + 1]);
        cells[k]->setEchoMode(QLineEdit::Normal);
        if (k > 0)
            cells[k - 1]->setEchoMode(QLineEdit::Password);
    }
    return QDialog::eventFilter(watched, event);
}

void CertificateInfoModal::on_itxt_resetotp_cell_1_textChanged(const QString &text)
{
    checkOTPText(text, nullptr, ui->itxt_resetotp_cell_1, ui->itxt_resetotp_cell_2);
}
void CertificateInfoModal::on_itxt_resetotp_cell_2_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_resetotp_cell_1, ui->itxt_resetotp_cell_2, ui->itxt_resetotp_cell_3);
}
void CertificateInfoModal::on_itxt_resetotp_cell_3_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_resetotp_cell_2, ui->itxt_resetotp_cell_3, ui->itxt_resetotp_cell_4);
}
void CertificateInfoModal::on_itxt_resetotp_cell_4_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_resetotp_cell_3, ui->itxt_resetotp_cell_4, ui->itxt_resetotp_cell_5);
}
void CertificateInfoModal::on_itxt_resetotp_cell_5_textChanged(const QString &text)
{
    checkOTPText(text, ui->itxt_resetotp_cell_4, ui->itxt_resetotp_cell_5, ui->itxt_resetotp_cell_6);
}
void CertificateInfoModal::on_itxt_resetotp_cell_6_textChanged(const QString &text)
{
    // With no next cell, the focus stays here after the last digit.
    checkOTPText(text, ui->itxt_resetotp_cell_5, ui->itxt_resetotp_cell_6, nullptr);
}
