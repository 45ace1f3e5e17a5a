#include "PersistentModel.h"

#include "ModelContext.h"

#include <QHashFunctions>

size_t qHash(const PersistentIdentifier &id, size_t seed)
{
    return qHashMulti(seed, id.storeIdentifier, id.primaryKey);
}

PersistentModel::PersistentModel(QObject *parent)
    : QObject(parent)
{
}

void PersistentModel::markChanged()
{
    if (m_context)
        m_context->objectDidChange(this);
}
