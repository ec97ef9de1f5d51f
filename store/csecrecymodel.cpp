/*
 * Holds the secrecy level names as a flat, one-column Qt table model and stores them in the
 * secrecy file through StoreFile. save streams the format version followed by the list of names.
 * load passes the file's bytes to readRecord, which checks the version and then replaces every
 * level at once through fromList, so views see a single reset.
 */
#include "csecrecymodel.h"

#include "_cfunctiondebug.h"
#include "globalpaths.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>

namespace {

const QString Source = QStringLiteral("CSecrecyModel");
const qint32 FormatVersion = 1;

} // namespace

CSecrecyModel::CSecrecyModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

CSecrecyModel::~CSecrecyModel() = default;

QString CSecrecyModel::save() const
{
    ORMIX_TRACE;
    // The version goes first, so that StoreStream::checkVersion in readRecord can refuse any other
    // layout before the names are read.
    return StoreFile::save(Global::secrecyFilePath(), Source, QStringLiteral("Ошибка сохранения уровней секретности. %1"),
                           [this](QDataStream& out) { out << FormatVersion << toList(); });
}

QString CSecrecyModel::load()
{
    ORMIX_TRACE;
    const QString path = Global::secrecyFilePath();
    return StoreFile::load(path, Source, QStringLiteral("Ошибка загрузки настроек секретности: %1"),
                           [&](const QByteArray& bytes) { return readRecord(bytes, path); });
}

QString CSecrecyModel::readRecord(const QByteArray& bytes, const QString& path)
{
    QDataStream in(bytes);
    const QString versionError = StoreStream::checkVersion(in, FormatVersion);
    // A version mismatch returns before fromList, so the current levels stay as they are.
    if (!versionError.isEmpty())
        return versionError;
    const QStringList names = StoreStream::readStringList(in);
    // A short or damaged list is refused here, again before fromList, so the current levels are
    // kept.
    if (in.status() != QDataStream::Ok)
        return QStringLiteral("Файл настроек секретности поврежден %1").arg(path);
    fromList(names);
    return QString();
}

QStringList CSecrecyModel::toList() const
{
    QStringList names;
    for (const auto& level : m_levels)
        names.append(level->name);
    return names;
}

void CSecrecyModel::fromList(const QStringList& names)
{
    beginResetModel();
    internalClear();
    for (const QString& name : names)
        m_levels.push_back(std::make_unique<Level>(Level{ QVariant(), name, int(m_levels.size()) }));
    endResetModel();
}

void CSecrecyModel::internalClear()
{
    m_levels.clear();
}

QString CSecrecyModel::name(int row) const
{
    // A row outside the list gives an empty name, with no bounds error.
    return row >= 0 && row < count() ? m_levels[size_t(row)]->name : QString();
}

QModelIndex CSecrecyModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // The internal pointer is the Level itself; unique_ptr keeps it at a fixed address until the
    // next reset clears the vector.
    return createIndex(row, column, m_levels[size_t(row)].get());
}

QModelIndex CSecrecyModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int CSecrecyModel::rowCount(const QModelIndex& parent) const
{
    // The model is flat: a valid parent has no rows.
    return parent.isValid() ? 0 : count();
}

int CSecrecyModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant CSecrecyModel::data(const QModelIndex& index, int role) const
{
    // Also refuses an index made by another model, or a stale index past the current count.
    if (!index.isValid() || index.model() != this || index.row() >= count())
        return QVariant();
    const Level& level = *m_levels[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return level.name;
    case Qt::DecorationRole:
        return level.picture;
    default:
        return QVariant();
    }
}
