// The notification semaphore set: binary signals to the PLC runtime kernel.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "map/krv.h"

int SemID = -1;

union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int LNXsysSemCreate(int* pldSemId, unsigned char cuInitValue) {
  if (pldSemId == nullptr) return -1;
  int id = semget(SEM_KEY, SEM_NUM, IPC_CREAT | IPC_EXCL | 0);
  if (id < 0) return -1;
  unsigned short values[SEM_NUM];
  for (auto& v : values) v = cuInitValue == 1 ? 1 : 0;
  semun_arg arg;
  arg.array = values;
  if (semctl(id, 0, SETALL, arg) < 0) return -1;
  *pldSemId = id;
  return 0;
}

// Leaves the semaphore at 1 whatever it was: a take without waiting, then a give.
int LNXsysSemGive(int* pldSemId, int id) {
  if (pldSemId == nullptr) return -1;
  struct sembuf take = {static_cast<unsigned short>(id), -1, IPC_NOWAIT};
  bool was_pending = semop(*pldSemId, &take, 1) == 0;
  struct sembuf give = {static_cast<unsigned short>(id), 1, 0};
  if (semop(*pldSemId, &give, 1) != 0) return -1;
  return was_pending ? -1 : 0;
}
