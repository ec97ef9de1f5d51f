#pragma once

#include <QAbstractTableModel>
#include <QDir>
#include <QString>

#include <memory>
#include <vector>

// One access violation: the folder (absolute path) and what is wrong with it.
struct AccessErrorEntry
{
    QString folder;
    QString error;
};

// The access check and its result: every folder of every secrecy level whose access
// differs from what the chosen level allows, in two columns. GUI thread only.
class CErrorListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    // Level 0 to 3 for the secrecy levels, Administrator for full access.
    enum { Administrator = 4 };

    explicit CErrorListModel(QObject* parent = nullptr);
    ~CErrorListModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The rule checked for a user of level L: L's folders read and written, no other
    // level's written, no higher level's read; lower levels may be readable or not. An
    // administrator reads and writes every level.
    // Probes the ten data folders of every level: whether the kernel lets this process
    // read the folder, and create "textWrite.txt" there; in the level of its own
    // account the security daemon also writes "textRead.txt" with this account's rights,
    // which this process reads, and removes both again (elsewhere the process removes
    // its own probe). Then the settings folder, which every user reads and only root
    // (and so an administrator) writes (this process lists it and tries
    // "textWrite.txt" there, removed again should it be made), the owner and mode of the
    // settings and data folders, root's and written by nobody else, and, for level 0,
    // the help cache folder (its probe is made and removed by this process). Rows appear while
    // the check runs (events other than user input are processed after each). The
    // number of rows, or -1 when the daemon is not reached or could not write a probe.
    int check(int level);
    // Deletes every row without telling the views.
    void clear();
    // Deletes every row inside a model reset.
    void clearRows();

private:
    Q_DISABLE_COPY(CErrorListModel)

    // What the level checked needs of one right on a folder.
    enum Right { Required, Either, Refused };

    void append(const QString& folder, const QString& error);
    bool checkFolder(const QDir& folder, Right read, Right write, bool ownLevel);
    void checkSettings(bool writeExpected);
    void checkRootsFolder(const QDir& folder);
    void checkHelpCache();

    std::vector<std::unique_ptr<AccessErrorEntry>> m_entries;
};
