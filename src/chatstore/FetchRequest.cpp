/*
 * Builds sort keys in the two forms a fetch needs: SQL over the fetched table (alias t), and a
 * function that gives the same value from an object in memory.
 */
#include "chatstore/FetchRequest.h"

#include "chatstore/ManagedObject.h"

namespace tarnel::chatstore {

SortKey SortKey::column(Table table, int column, bool ascending)
{
    SortKey k;
    k.sql = QStringLiteral("t.") + schema::quoted(schema::column(table, column).name);
    k.key = [column](const ManagedObject &o) { return o.value(column); };
    k.ascending = ascending;
    return k;
}

SortKey SortKey::referencedColumn(Table table, int referenceColumn, int column, bool ascending)
{
    const ColumnDef &ref = schema::column(table, referenceColumn);
    SortKey k;
    // A correlated subquery reads the target row's column. A null reference gives NULL, as the
    // in-memory key's empty Value does, so such rows sort first when ascending.
    k.sql = QStringLiteral("(SELECT r.%1 FROM %2 r WHERE r.\"id\" = t.%3)")
                .arg(schema::quoted(schema::column(ref.target, column).name),
                     schema::quoted(schema::table(ref.target).name), schema::quoted(ref.name));
    k.key = [referenceColumn, column](const ManagedObject &o) -> Value {
        auto target = o.referenced(referenceColumn);
        return target ? target->value(column) : Value{};
    };
    k.ascending = ascending;
    return k;
}

} // namespace tarnel::chatstore
