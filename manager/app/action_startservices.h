#pragma once

#include <QThread>

class TolvaneManager;

// Starts the signing service off the GUI thread.
class Action_StartServices : public QThread {
    Q_OBJECT
public:
    explicit Action_StartServices(TolvaneManager *manager);

signals:
    void finished(int result);

protected:
    void run() override;

private:
    TolvaneManager *manager;
};
