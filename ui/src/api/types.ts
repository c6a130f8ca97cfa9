// The answer bodies the screens read, as the server's OpenAPI document
// (generated into schema.d.ts at build time) declares them: a changed API
// fails the type check here, not in the user's browser.
import type { components } from "./schema";

type S = components["schemas"];

export type Time = string;
export type Meta = S["Meta"];
export type DeviceSummary = S["DeviceSummary"];
export type DeviceList = S["DeviceList"];
export type DeviceFacets = S["DeviceFacets"];
export type InterfaceView = S["InterfaceView"];
export type DeviceView = S["DeviceView"];
export type InterfaceHit = S["InterfaceHit"];
export type InterfaceList = S["InterfaceList"];
export type TimeSpan = S["TimeSpan"];
export type GraphTier = S["GraphTier"];
export type GraphResponse = S["GraphResponse"];
export type Point = GraphResponse["series"]["in"][number];
export type PollerDeviceHealth = S["PollerDeviceHealth"];
export type PollerHealth = S["PollerHealth"];
