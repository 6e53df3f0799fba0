#include "web/AdminPage.h"

namespace vantorel {

// Relative URLs ("../api/...", "../ws") keep the page working behind a reverse proxy that mounts the
// service under a prefix. The page sends a keep-alive every 15 s: the server closes a WebSocket after
// 180 s of silence, and the page itself otherwise only listens.
const std::string_view kAdminPageHtml = R"page(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantorel — Admin</title>
<style>
:root{--bg:#0f1117;--card:#181b24;--fg:#e6e8ee;--muted:#9aa1b2;--line:#2a2f3d;--accent:#6366f1;--error:#f87171;--track:#0b0d12}
@media (prefers-color-scheme: light){:root{--bg:#f5f6fa;--card:#ffffff;--fg:#1b1e27;--muted:#5b6273;--line:#d9dce5;--accent:#6366f1;--error:#dc2626;--track:#e8eaf0}}
*{box-sizing:border-box}
body{margin:0;padding:32px 20px;background:var(--bg);color:var(--fg);font-family:'Inter', system-ui, sans-serif;font-size:15px;line-height:1.5}
main{max-width:720px;margin:0 auto}
h1{margin:0 0 6px;font-size:24px;font-weight:650}
.intro{margin:0 0 24px;color:var(--muted)}
.card{background:var(--card);border:1px solid var(--line);border-radius:12px;padding:20px 22px}
.card h2{margin:0 0 6px;font-size:17px}
.card p{margin:0 0 18px;color:var(--muted);font-size:14px}
label{display:block;margin:0 0 6px;font-weight:600;font-size:14px}
select{width:100%;padding:9px 10px;border-radius:8px;border:1px solid var(--line);background:var(--bg);color:var(--fg);font:inherit}
select:focus,button:focus{outline:2px solid var(--accent);outline-offset:1px}
.field{margin-bottom:20px}
.meters{margin-top:10px}
.meterrow{display:flex;align-items:center;gap:8px;margin:4px 0}
.meterrow span{width:12px;font-size:12px;color:var(--muted)}
.meter{position:relative;flex:1;height:8px;border-radius:4px;overflow:hidden;background:linear-gradient(90deg,#22c55e 0%,#22c55e 55%,#f59e0b 80%,#ef4444 100%)}
.mask{position:absolute;top:0;right:0;bottom:0;width:100%;background:var(--track);transition:width 80ms linear}
.caption{margin-top:4px;font-size:12px;color:var(--muted)}
button{padding:9px 16px;border:0;border-radius:8px;background:var(--accent);color:#fff;font:inherit;font-weight:600;cursor:pointer}
button:hover{filter:brightness(1.1)}
#status{margin-top:14px;min-height:1.5em;font-size:14px;color:var(--muted)}
#status.ok{color:var(--accent)}
#status.err{color:var(--error)}
</style>
</head>
<body>
<main>
<h1>Vantorel — Admin</h1>
<p class="intro">Audio-Ein-/Ausgang werden hier gewählt; die DSP-Kette stellst du im Workspace ein.</p>
<section class="card">
<h2>Audio</h2>
<p>Capture- und Playback-Soundkarte der Vantorel-Engine. Es werden nur echte Eingangs- bzw. Ausgangs-Geräte angeboten. Eine Änderung startet den Audio-Stream neu — kurzer Aussetzer.</p>
<div class="field">
<label for="devIn">Audio-Eingang</label>
<select id="devIn"></select>
<div class="meters" title="Eingangspegel L/R — prüft, ob am gewählten Gerät Audio anliegt">
<div class="meterrow"><span>L</span><div class="meter"><div class="mask" id="inL"></div></div></div>
<div class="meterrow"><span>R</span><div class="meter"><div class="mask" id="inR"></div></div></div>
<div class="caption">Eingangspegel</div>
</div>
</div>
<div class="field">
<label for="devOut">Audio-Ausgang</label>
<select id="devOut"></select>
<div class="meters" title="Ausgangspegel L/R">
<div class="meterrow"><span>L</span><div class="meter"><div class="mask" id="outL"></div></div></div>
<div class="meterrow"><span>R</span><div class="meter"><div class="mask" id="outR"></div></div></div>
<div class="caption">Ausgangspegel</div>
</div>
</div>
<button id="reload" type="button">Geräte neu laden</button>
<div id="status"></div>
</section>
</main>
<script>
(function(){
var devIn=document.getElementById('devIn'),devOut=document.getElementById('devOut'),statusLine=document.getElementById('status');
function setStatus(text,kind){statusLine.textContent=text;statusLine.className=kind||'';}
function fill(select,list,channelsKey,current){
select.innerHTML='';
if(!list||!list.length){var none=document.createElement('option');none.value='';none.textContent='(keine Geräte gefunden)';select.appendChild(none);return;}
var wanted=(current||'').toLowerCase();
list.forEach(function(d){
var o=document.createElement('option');o.value=d.name;
o.textContent=d.name+' ['+(d[channelsKey]||0)+'ch · '+Math.round((d.current_sample_rate||0)/1000)+'k]';
if(wanted&&String(d.name).toLowerCase().indexOf(wanted)>=0)o.selected=true;
select.appendChild(o);});
}
function loadDevices(){
setStatus('Lade Geräte …');
return fetch('../api/devices',{credentials:'include'}).then(function(r){return r.json();}).then(function(j){
fill(devIn,j.inputs,'input_channels',j.current_input);
fill(devOut,j.outputs,'output_channels',j.current_output);
setStatus('API: '+(j.api||'?'));
}).catch(function(e){setStatus('Fehler beim Laden der Geräte: '+e.message,'err');});
}
function choose(side,select){
setStatus('… '+side+' wird gesetzt');
return fetch('../api/device',{method:'POST',credentials:'include',headers:{'Content-Type':'application/json'},
body:JSON.stringify({side:side,name:select.value})}).then(function(r){return r.json();}).then(function(j){
if(j.ok===true)setStatus('OK — '+side+' gesetzt (Stream neu gestartet)','ok');
else setStatus('Fehler: '+(j.error||'?'),'err');
}).catch(function(e){setStatus('Fehler: '+e.message,'err');});
}
devIn.addEventListener('change',function(){choose('input',devIn);});
devOut.addEventListener('change',function(){choose('output',devOut);});
document.getElementById('reload').addEventListener('click',loadDevices);
var masks={in_peak_db_l:document.getElementById('inL'),in_peak_db_r:document.getElementById('inR'),
out_peak_db_l:document.getElementById('outL'),out_peak_db_r:document.getElementById('outR')};
function setMeters(m){
Object.keys(masks).forEach(function(k){
var db=m[k];if(typeof db!=='number'||!isFinite(db))db=-120;
var pct=Math.max(0,Math.min(100,(db+60)/60*100));
masks[k].style.width=(100-pct)+'%';});
}
var ws=null,retry=null,ping=null;
function connect(){
retry=null;
var url=new URL('../ws',location.href);url.protocol=location.protocol==='https:'?'wss:':'ws:';
ws=new WebSocket(url.href);
ws.onopen=function(){clearInterval(ping);ping=setInterval(function(){if(ws&&ws.readyState===1)ws.send('{"type":"ping"}');},15000);};
ws.onmessage=function(ev){var m;try{m=JSON.parse(ev.data);}catch(e){return;}
if(m&&m.type==='vantorel.meters.tick')setMeters(m);};
ws.onerror=function(){try{ws.close();}catch(e){}};
ws.onclose=function(){clearInterval(ping);ping=null;if(!retry)retry=setTimeout(connect,1500);};
}
loadDevices();
connect();
})();
</script>
</body>
</html>
)page";

} // namespace vantorel
