#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <memory>
#include <vector>

// One persistent route as the route command lists it.
struct RouteEntry
{
    QString address;
    QString mask;
    QString gateway;
};

// The workstation's persistent IPv4 routes in three columns (address, mask, gateway),
// read from the output of "route print". It has no write operations: routes are
// changed by running the command, after which the model is updated. GUI thread only.
class CRouteModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit CRouteModel(QObject* parent = nullptr);
    ~CRouteModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Deletes every route without telling the views.
    void clear();
    // Reloads the routes (blocking up to 5 s while the command runs); empty on
    // success, else the Russian error text. Lines that cannot be read are named in
    // the text while the others are still loaded.
    QString update();

private:
    Q_DISABLE_COPY(CRouteModel)

    QString load();
    // Narrows the output of "route print" down to the persistent routes and loads them.
    QString parse(const QString& output);

    std::vector<std::unique_ptr<RouteEntry>> m_routes;
};
