// The dialog in which the user gives a profile its private key: pasted into the key field, or read
// from a file picked with "Choose File…" (which starts in ~/.ssh). The field shows only the key's
// first and last line (its BEGIN and END lines); everything between them stays masked on screen.
// An encrypted key brings up a field for its passphrase, which is kept as the profile's password.
//
// OK checks the key (KRPrivateKeyCheck) with that passphrase: a refused key stays in the field and
// the reason appears under it, so the user can fix the passphrase or pick another file. Only an
// accepted key closes the dialog.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <functional>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

// A multi-line field that holds a private key but shows only its armour lines. Pasting (Ctrl+V,
// the context menu or a dropped text) replaces the whole key; a dropped file is handed on as
// fileDropped; Delete and Backspace clear it; the text cannot be typed or edited in place, and
// copying gives the masked text only.
class KRKeyField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit KRKeyField(QWidget* parent = nullptr);

    const QString& key() const { return m_key; }
    void setKey(const QString& key);

    // What the field shows for `key`: a first or last line that is a "-----BEGIN"/"-----END" line
    // as it is, at most three lines of bullets for the rest.
    static QString maskedText(const QString& key);

signals:
    void keyChanged();
    void fileDropped(const QString& path);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void render();

    QString m_key;
    bool m_rendering = false;
};

class KRPrivateKeyDialog : public QDialog {
    Q_OBJECT
public:
    struct Answer {
        QString key;
        QString passphrase;
        bool operator==(const Answer&) const = default;
    };

    // `current`: the stored key and the profile's password (the passphrase of an encrypted key).
    explicit KRPrivateKeyDialog(const Answer& current, QWidget* parent = nullptr);

    KRKeyField* keyField() const { return m_field; }
    QLineEdit* passphraseField() const { return m_passphrase; }
    QPushButton* chooseFileButton() const { return m_chooseFile; }
    QDialogButtonBox* buttons() const { return m_buttons; }
    // Why the key was refused; empty while there is no refusal to show.
    QString refusal() const;
    // The key in the field and the passphrase (the one given when the key is not encrypted).
    Answer answer() const;

    // Where "Choose File…" starts: ~/.ssh, or the home folder when there is none.
    static QString startFolder();
    // Picks the key file: the file's path, empty when cancelled. A file dialog unless replaced.
    std::function<QString(QWidget* parent, const QString& folder)> chooseFile;

    // OK: closes only when the key is accepted; otherwise shows why and keeps everything.
    void accept() override;

    // Runs the dialog modally: the accepted key and passphrase after OK, none after Cancel.
    static std::optional<Answer> ask(QWidget* parent, const Answer& current);

private:
    void onChooseFile();
    void readKeyFile(const QString& path);
    void onKeyChanged();
    void showRefusal(const QString& text);

    KRKeyField* m_field;
    QPushButton* m_chooseFile;
    QLabel* m_passphraseLabel;
    QLineEdit* m_passphrase;
    QLabel* m_refusalIcon;
    QLabel* m_refusal;
    QDialogButtonBox* m_buttons;
};
