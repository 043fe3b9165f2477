// A BACnet configuration applied through the web API, read back from the
// gateway by a real BACnet/IP client (@bacnet-js/client).
//
// Environment: SERVER, BROADCAST, INSTANCE (the device instance the web API
// stored), NAME (the device name of the applied configuration).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { instance, client, T, P, device, read, nextEvent } from './bacnet-helpers.mjs';

test('the gateway answers with the applied configuration', async () => {
  const iam = nextEvent('iAm', (c) => c.payload.deviceId === instance);
  client.whoIs();
  await iam;
  const name = await read(device, P.OBJECT_NAME);
  assert.equal(name[0].value, process.env.NAME);
  const objects = await read(device, P.OBJECT_LIST);
  assert.ok(objects.some((o) => o.value.type === T.AI), JSON.stringify(objects));
});
