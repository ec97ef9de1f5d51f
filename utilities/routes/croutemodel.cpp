/*
 * Table model of the IPv4 routes listed by "route print", with three columns: address, mask and
 * gateway. Each route is held by unique_ptr, so an index can carry a pointer to its entry. update
 * resets the model around clear and load. load runs the command, and parse cuts the route table
 * out of its output and splits the lines into fields. Each step returns an error text, which is
 * empty when the routes were read.
 */
#include "croutemodel.h"

#include "routecommand.h"

#include <QRegExp>

namespace {

const int printTimeout = 5000;
const QString notFound = QStringLiteral("Не удалось найти маршруты среди полученных данных");

} // namespace

CRouteModel::CRouteModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

CRouteModel::~CRouteModel() = default;

QModelIndex CRouteModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // The internal pointer stays valid until the routes are cleared.
    return createIndex(row, column, m_routes.at(size_t(row)).get());
}

QModelIndex CRouteModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int CRouteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_routes.size());
}

int CRouteModel::columnCount(const QModelIndex&) const
{
    return 3;
}

QVariant CRouteModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return QVariant();
    const auto* entry = static_cast<const RouteEntry*>(index.internalPointer());
    switch (index.column()) {
    case 0:
        return entry->address;
    case 1:
        return entry->mask;
    case 2:
        return entry->gateway;
    default:
        return QVariant();
    }
}

QVariant CRouteModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return QStringLiteral("IP-адрес");
    case 1:
        return QStringLiteral("Маска");
    case 2:
        return QStringLiteral("Адрес шлюза");
    default:
        return QVariant();
    }
}

// Views are not notified here; update wraps this in a model reset.
void CRouteModel::clear()
{
    m_routes.clear();
}

QString CRouteModel::update()
{
    beginResetModel();
    clear();
    const QString result = load();
    endResetModel();
    return result;
}

// A command that never finished could not be run at all. For a non-zero exit, the error output is
// shown only when it has fewer than three CRLF line breaks.
QString CRouteModel::load()
{
    const RouteCommandResult command = runRouteCommand({ QStringLiteral("print") }, printTimeout);
    if (!command.finished)
        return QStringLiteral("Не удалось определить команду 'route' для поиска сетевых маршрутов");
    if (command.exitCode != 0) {
        const QString errors = consoleText(command.errors);
        if (errors.count(QLatin1String("\r\n")) < 3)
            return QStringLiteral("Не удалось получить список маршрутов\n%1").arg(errors);
        return QStringLiteral("Не удалось получить список маршрутов");
    }
    return parse(consoleText(command.output));
}

// Narrows the text in steps. It starts at the "IPv4" header line and ends before a rule of '='
// followed by a blank line. It then starts at the last '=' rule left, below the column headings,
// and finally at the first line of three address-like fields. With no such line, the result is
// empty, with no routes and no error.
QString CRouteModel::parse(const QString& output)
{
    QString text = output;
    QRegExp ipv4Header(QStringLiteral("\\nIPv4\\s"));
    int at = ipv4Header.indexIn(text);
    if (at < 0)
        return notFound;
    text = text.mid(at);
    QRegExp sectionEnd(QStringLiteral("\\r?\\n=+\\r?\\n\\r?\\n"));
    at = sectionEnd.indexIn(text);
    if (at < 0)
        return notFound;
    text = text.left(at);
    QRegExp rule(QStringLiteral("\\r?\\n=+\\r?\\n"));
    at = rule.lastIndexIn(text);
    if (at < 0)
        return notFound;
    text = text.mid(at);
    QRegExp routeLine(QStringLiteral("(\\d+.\\d+.\\d+.\\d+\\s+){3}"));
    at = routeLine.indexIn(text);
    if (at < 0)
        return QString();
    text = text.mid(at);

    QString errors;
    // Line ends of LF alone are read as well: nothing is gained by refusing them.
    const QStringList lines = text.split(QRegExp(QStringLiteral("\\r?\\n")), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (fields.size() > 3) {
            m_routes.push_back(std::make_unique<RouteEntry>(RouteEntry { fields[0], fields[1], fields[2] }));
            continue;
        }
        // Lines with three fields or fewer are collected, and only the first carries the heading.
        errors += errors.isEmpty() ? QStringLiteral("Ошибка разбора строки:%1").arg(line)
                                   : QStringLiteral("\n%1").arg(line);
    }
    return errors;
}
