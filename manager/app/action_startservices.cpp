#include "action_startservices.h"

#include "tolvane-manager.h"

Action_StartServices::Action_StartServices(TolvaneManager *manager)
    : QThread(manager), manager(manager)
{
}

void Action_StartServices::run()
{
    manager->startJSONPService();
    manager->startAutoUpdateService();
    emit finished(0);
}
